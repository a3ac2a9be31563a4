// check: gate addresses through the driver's parsers, as the host checks
// them before it polls.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/line_options.h"
#include "core/channel.h"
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

const char* FormName(int32_t format) {
  switch (format) {
    case 0:
      return "value";
    case 1:
      return "value*";
    case 2:
      return "format";
    case 3:
      return "format*";
    case 4:
      return "IFG";
    default:
      return "?";
  }
}

}  // namespace

// Every address is first turned into a Gate by GateFromText, so one malformed address ends the
// command with kExitUsage before the driver parses any. Each address then goes to the driver's
// single or block parser in turn. A refusal becomes a row of its own rather than an early return,
// and any refusal makes the exit code kExitRefused.
int Check(const DriverLibrary& driver, const CheckOptions& options, OutputFormat format) {
  // ADDRESS:N names a block of N, as in read and poll; --block gives the
  // size of the others.
  std::vector<Gate> gates;
  for (const std::string& address : options.addresses) {
    std::string problem;
    std::optional<Gate> gate = GateFromText(address, &problem);
    if (!gate) {
      std::fprintf(stderr, "mokta: %s\n", problem.c_str());
      return kExitUsage;
    }
    // A count written in the address wins. For example, "0A001:4" keeps its 4 whatever --block
    // says, while "0A001" with --block 8 becomes a block of 8. A --block of 1 leaves the parsed
    // count alone.
    if (address.find(':') == std::string::npos && options.blockSize > 1) {
      gate->count = options.blockSize;
    }
    gates.push_back(*gate);
  }
  Report report({"address", "result", "instrument", "form", "pno", "bit", "width", "message"});
  int exitCode = kExitOk;
  for (std::size_t i = 0; i < gates.size(); ++i) {
    // gates was filled from options.addresses in the same order, and the loop above returns on any
    // failure, so index i names the same address in both.
    const std::string& address = options.addresses[i];
    const Gate& gate = gates[i];
    // A block of 1 is a single gate, as in read.
    const bool block = gate.count > 1;
    // The driver's parser fills record.address. The kind comes from --kind when it is given and
    // otherwise from the address text, and a single gate passes a count of 0.
    GateParseRecord record{gate.address.c_str(),
                           0,
                           options.gateKind.value_or(GateKindFor(gate.address)),
                           block ? gate.count : 0,
                           {}};
    VpiRequest request{nullptr, block ? kBlockAddressParser : kSingleAddressParser, 0, 0, &record};
    // Emptied first so that, on a refusal, MessageLog::Last() holds this address's message rather
    // than one left from an earlier address.
    MessageLog::Clear();
    if (driver.Call(request) == 0) {
      const GateAddress& a = record.address;
      report.Add({Text(address), Number(0LL), Text(InstrumentText(a.instrumentId)),
                  Text(FormName(a.format)), Number(static_cast<long long>(a.pno)),
                  Number(static_cast<long long>(a.bitNumber)),
                  Number(static_cast<long long>(a.width)), Text("")});
    } else {
      // A refused address has no parsed fields, so those columns are null and the message column
      // carries the shortened log message.
      report.Add({Text(address), Number(kResultAddressRefused), Null(), Null(), Null(), Null(),
                  Null(), Text(ShortMessage(MessageLog::Last()))});
      exitCode = kExitRefused;
    }
  }
  report.Print(format, stdout);
  return exitCode;
}

namespace {

class CheckCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    subcommand
        .add_option("address", options_.addresses, "gate addresses, for example 0A001 0a0017 IFG")
        ->required();
    const std::map<std::string, int32_t> kinds{
        {"analog", kAnalogKind}, {"digital", kDigitalKind}, {"string", kStringKind}};
    subcommand
        .add_option("--kind", options_.gateKind,
                    "gate kind: analog, digital or string (default: by form)")
        ->option_text("analog|digital|string")
        ->transform(CLI::CheckedTransformer(kinds, CLI::ignore_case));
    subcommand
        .add_option("--block", options_.blockSize,
                    "check as a block of N parameters, 1 (a single gate) to 127")
        ->option_text("N")
        ->check(CLI::Range(1, kMaxBlockSize));
  }
  // Check only has the driver parse text and opens no port, so it needs neither the wire trace nor
  // Ctrl-C handling; it keeps the default of needing the driver.
  [[nodiscard]] bool Talks() const override { return false; }
  int Run(const Invocation& invocation) override {
    return Check(*invocation.driver, options_, invocation.format);
  }

 private:
  // Filled by the bindings Define makes during the parse, and read only in Run.
  CheckOptions options_;
};

}  // namespace

std::unique_ptr<Command> MakeCheckCommand() {
  return std::make_unique<CheckCommand>();
}

}  // namespace mokta
