// decode: frames explained, given as bytes, on standard input or in a wire
// trace.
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
#include "mokta/input_file.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"
#include "platform/platform.h"
#include "poll/poll.h"
#include "poll/poll_rows.h"

namespace mokta {

namespace {

// One frame's row: what it is and whether its check character is right
// ("-" where there is none to check: a control character, a frame cut short,
// bytes outside any frame); a bad frame makes the exit code kExitProtocol.
std::vector<Cell> FrameCells(std::span<const uint8_t> frame, int& exitCode) {
  // Describe classifies the frame, and its kind and bccOk decide both the bcc column and the exit
  // code.
  const wire::Description description = wire::Describe(frame);
  // Control characters and unknown bytes carry no check character, so their bcc column reads "-"
  // rather than "wrong", whatever bccOk says.
  const bool noBcc =
      description.kind == wire::FrameKind::Control || description.kind == wire::FrameKind::Unknown;
  // exitCode is only ever raised here and never reset, so one bad frame among many still ends the
  // whole decode with kExitProtocol; Unknown counts as bad even though its bcc column shows "-".
  if (description.kind == wire::FrameKind::Unknown || !description.bccOk) {
    exitCode = kExitProtocol;
  }
  // Three cells in the column order of DecodeBytes' report; DecodeTrace appends them after its own
  // three.
  return {Text(wire::Hex(frame)),
          Text(noBcc               ? "-"
               : description.bccOk ? "ok"
                                   : "wrong"),
          Text(description.text)};
}

// Splits the whole run of bytes into frames and prints one row per frame; the result stays kExitOk
// unless FrameCells flagged a frame.
int DecodeBytes(const std::vector<uint8_t>& bytes, OutputFormat format) {
  Report report({"frame", "bcc", "meaning"});
  int exitCode = kExitOk;
  // SplitFrames alone decides where frames start and end, so bytes gathered from several input
  // lines can join into one frame here.
  for (const auto& frame : wire::SplitFrames(bytes)) {
    report.Add(FrameCells(frame, exitCode));
  }
  report.Print(format, stdout);
  return exitCode;
}

// Hex bytes from standard input, any number of lines, as many frames as come.
int DecodeInput(std::istream& in, OutputFormat format) {
  std::vector<uint8_t> bytes;
  std::string line;
  // number counts every line read, blank ones included, so a message points at the line as it
  // stands in the input.
  for (int number = 1; std::getline(in, line); ++number) {
    // Empty lines and lines of only white space are skipped rather than handed to ParseHex.
    if (line.find_first_not_of(" \t\r\f\v") == std::string::npos) {
      continue;
    }
    std::string problem;
    const auto parsed = wire::ParseHex(line, &problem);
    // The first bad line ends the whole decode; nothing is printed for the lines already parsed.
    if (!parsed) {
      std::fprintf(stderr, "mokta: -:%d: '%s' is not a run of hexadecimal bytes: %s\n", number,
                   line.c_str(), problem.c_str());
      return kExitUsage;
    }
    // The bytes of all lines are gathered before splitting, so a frame may be spread over several
    // lines.
    bytes.insert(bytes.end(), parsed->begin(), parsed->end());
  }
  // Input with only blank lines, or none at all, is a usage error rather than an empty report.
  if (bytes.empty()) {
    std::fprintf(stderr, "mokta: no bytes on standard input\n");
    return kExitUsage;
  }
  return DecodeBytes(bytes, format);
}

// Reads the whole trace first, so an unparsable line stops with kExitUsage before any row is
// printed.
int DecodeTrace(const std::string& path, OutputFormat format) {
  // A folder opens as a stream that reads nothing, which would decode as an
  // empty trace.
  std::string unusable = InputFileProblem(path, "trace file");
  std::ifstream file;
  if (unusable.empty()) {
    // Opened only once InputFileProblem has nothing to say; a failed open still gives a message of
    // the same shape.
    file.open(path);
    if (!file) {
      unusable = path + ": the trace file cannot be read";
    }
  }
  if (!unusable.empty()) {
    std::fprintf(stderr, "mokta: %s\n", unusable.c_str());
    return kExitUsage;
  }
  std::vector<TracedFrame> frames;
  int badLine = 0;
  std::string problem;
  // ReadTraceFrames names the failing line in badLine, which is printed as path:line.
  if (!ReadTraceFrames(file, frames, &badLine, &problem)) {
    std::fprintf(stderr, "mokta: %s:%d: %s\n", path.c_str(), badLine, problem.c_str());
    return kExitUsage;
  }
  Report report({"seconds", "port", "direction", "frame", "bcc", "meaning"});
  int exitCode = kExitOk;
  for (const TracedFrame& frame : frames) {
    // Seconds are shown with six decimals; an empty port becomes a null cell rather than empty
    // text.
    std::vector<Cell> row{Number(frame.seconds, 6), frame.port.empty() ? Null() : Text(frame.port),
                          Text(frame.direction)};
    // FrameCells may raise exitCode to kExitProtocol; its three cells fill the frame, bcc and
    // meaning columns.
    for (Cell& cell : FrameCells(frame.bytes, exitCode)) {
      row.push_back(std::move(cell));
    }
    report.Add(std::move(row));
  }
  report.Print(format, stdout);
  return exitCode;
}

}  // namespace

// Takes exactly one source: the trace file, a lone "-" for standard input, or hex arguments.
int Decode(const std::vector<std::string>& hex, const std::string& traceFile, OutputFormat format) {
  // A non-empty traceFile takes precedence, and hex given beside it is refused rather than
  // ignored.
  if (!traceFile.empty()) {
    if (!hex.empty()) {
      std::fprintf(stderr, "mokta: decode takes bytes or --trace FILE, not both\n");
      return kExitUsage;
    }
    return DecodeTrace(traceFile, format);
  }
  if (hex.empty()) {
    std::fprintf(stderr,
                 "mokta: decode needs HEX..., - (hex bytes on standard input) or --trace FILE\n");
    return kExitUsage;
  }
  // "-" means standard input only when it is the sole argument; mixed with other arguments it goes
  // to ParseHex with the rest.
  if (hex.size() == 1 && hex.front() == "-") {
    return DecodeInput(std::cin, format);
  }
  // The arguments are joined with single spaces, so {"04", "81 85"} becomes "04 81 85" and is
  // parsed as one run.
  std::string joined;
  for (const std::string& part : hex) {
    joined += (joined.empty() ? "" : " ") + part;
  }
  std::string problem;
  const auto bytes = wire::ParseHex(joined, &problem);
  if (!bytes) {
    std::fprintf(stderr, "mokta: '%s' is not a run of hexadecimal bytes: %s\n", joined.c_str(),
                 problem.c_str());
    return kExitUsage;
  }
  return DecodeBytes(*bytes, format);
}

namespace {

// The decode subcommand defines only the positional hex; the trace path comes from the
// Invocation's traceFile.
class DecodeCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    subcommand.add_option("hex", hex_,
                          "frame bytes in hexadecimal, for example 04 81 85 84 05; - reads them "
                          "from standard input (any white space, as many frames as come); --trace "
                          "FILE explains every frame of a wire trace, the driver's or mokta-sim's");
  }
  // Run never touches invocation.driver, so decode can run without a driver library.
  [[nodiscard]] bool NeedsDriver() const override { return false; }
  // decode opens no port and talks to no instrument.
  [[nodiscard]] bool Talks() const override { return false; }
  int Run(const Invocation& invocation) override {
    return Decode(hex_, invocation.traceFile, invocation.format);
  }

 private:
  // The positional arguments, possibly none or a single "-".
  std::vector<std::string> hex_;
};

}  // namespace

std::unique_ptr<Command> MakeDecodeCommand() {
  return std::make_unique<DecodeCommand>();
}

}  // namespace mokta
