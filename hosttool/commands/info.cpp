// info: the driver's announcement, VpiInfo and its banner.
#include "commands/command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/line_options.h"
#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/stats.h"
#include "core/tool_limits.h"
#include "core/wire_trace.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"
#include "platform/platform.h"
#include "poll/poll.h"
#include "poll/poll_rows.h"

namespace mokta {
namespace {

// The banner's code page 437 box characters, in UTF-8; other bytes above
// 0x7F show as '?', control characters are left out.
std::string BannerText(const char* banner) {
  // Builds the text byte by byte; a null banner gives an empty string.
  std::string text;
  for (const char* c = banner; c != nullptr && *c != '\0'; ++c) {
    // The cast to unsigned char lets bytes above 0x7F match the case values whatever the
    // signedness of char.
    switch (static_cast<unsigned char>(*c)) {
      case 0xC9:
        text += "\u2554";
        break;
      case 0xBB:
        text += "\u2557";
        break;
      case 0xC8:
        text += "\u255A";
        break;
      case 0xBC:
        text += "\u255D";
        break;
      case 0xCD:
        text += "\u2550";
        break;
      case 0xBA:
        text += "\u2551";
        break;
      // Line ends are kept, although every other control character is dropped.
      case '\n':
        text += '\n';
        break;
      default:
        // Remaining high bytes become '?', and printable ASCII is copied; other control
        // characters, such as backspace or tab, fall through with nothing added.
        if (static_cast<unsigned char>(*c) >= 0x80) {
          text += '?';
        } else if (static_cast<unsigned char>(*c) >= 0x20) {
          text += *c;
        }
    }
  }
  return text;
}

}  // namespace

int Info(const DriverLibrary& driver, OutputFormat format) {
  // Zero-initialised, so fields the driver leaves untouched read as zero or null.
  VpiInfo record{};
  VpiRequest request{nullptr, kGetVpiInfo, 0, 0, &record};
  // Any non-zero answer is a protocol error, and no part of the record is shown then.
  const int32_t result = driver.Call(request);
  if (result != 0) {
    std::fprintf(stderr, "mokta: GetVpiInfo answered %d\n", static_cast<int>(result));
    return kExitProtocol;
  }
  const LineSettings& line = record.defaultLineSettings;
  Report report({"field", "value"});
  // A null driverName prints as empty text.
  report.Add({Text("driverName"), Text(record.driverName != nullptr ? record.driverName : "")});
  // Each numeric field is cast to long long for Number, whatever its own type.
  report.Add({Text("leadingValue"), Number(static_cast<long long>(record.leadingValue))});
  report.Add({Text("contextSize"), Number(static_cast<long long>(record.contextSize))});
  report.Add({Text("valueAfterContextSize"),
              Number(static_cast<long long>(record.valueAfterContextSize))});
  report.Add({Text("baudRate"), Number(static_cast<long long>(line.baudRate))});
  report.Add({Text("dataBits"), Number(static_cast<long long>(line.dataBits))});
  report.Add({Text("stopBits"), Number(static_cast<long long>(line.stopBits))});
  report.Add({Text("parity"), Number(static_cast<long long>(line.parity))});
  report.Add({Text("trailingValue"), Number(static_cast<long long>(record.trailingValue))});
  // The version resource of the driver's file, where the platform has one.
  const std::string fileVersion = driver.FileVersion();
  if (!fileVersion.empty()) {
    report.Add({Text("fileVersion"), Text(fileVersion)});
  }
  // The banner starts with a backspace and a line end of its own.
  std::string banner = BannerText(record.banner);
  // With the backspace already dropped by BannerText, removing the leading line ends makes the
  // banner start at its first visible line; for example, "\b\nX" becomes "\nX" and then "X".
  banner.erase(0, banner.find_first_not_of('\n'));
  // In a table the banner is printed above the field table; in the other formats it becomes the
  // last row, so all output stays inside the report.
  if (format == OutputFormat::kTable) {
    std::printf("%s\n\n", banner.c_str());
  } else {
    report.Add({Text("banner"), Text(banner)});
  }
  report.Print(format, stdout);
  return kExitOk;
}

namespace {

// The info subcommand adds no options and reports that it talks to no instrument.
class InfoCommand final : public Command {
 public:
  void Define(CLI::App& /*subcommand*/) override {}
  [[nodiscard]] bool Talks() const override { return false; }
  int Run(const Invocation& invocation) override {
    return Info(*invocation.driver, invocation.format);
  }
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() {
  return std::make_unique<InfoCommand>();
}

}  // namespace mokta
