// read: gates read once each, single values, bits, format codes or blocks.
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
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/line_options.h"
#include "commands/transfer.h"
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

// The gates of the command line, a block of --count for an address without
// :N. False, with the reason on standard error, for a gate that is none.
bool GatesOf(const TransferOptions& options, std::vector<Gate>& gates) {
  // Each item is parsed on its own, and the first bad one stops the loop. The gates already
  // collected stay in the vector, but the caller discards them on false.
  for (const std::string& item : options.items) {
    std::string problem;
    auto gate = GateFromText(item, &problem);
    if (!gate) {
      std::fprintf(stderr, "mokta: %s\n", problem.c_str());
      return false;
    }
    // --count applies only to addresses without an explicit block. With --count 4, "01005" becomes
    // a block of 4, while "01005:2" stays a block of 2. A count of 1 leaves every gate as it was
    // parsed.
    if (options.count > 1 && item.find(':') == std::string::npos) {
      gate->count = options.count;
    }
    gates.push_back(*gate);
  }
  return true;
}

// Every gate checked by the driver's parsers before the first request, so
// that a request the tool refuses sends nothing: the driver's refusal of
// each gate, or "". False, with the reason on standard error, for a gate no
// request may carry (a block of IFG).
bool Refusals(HostChannel& channel, std::vector<Gate>& gates, std::vector<std::string>& refusals) {
  // There is one entry per gate, in the same order, and an empty entry means the driver accepted
  // that gate.
  refusals.assign(gates.size(), "");
  for (std::size_t g = 0; g < gates.size(); ++g) {
    // A gate the driver refuses is recorded, and the loop goes on to the others. An IFG block
    // instead ends the whole command with false, before any request has gone out.
    if (!channel.Check(gates[g])) {
      refusals[g] = ShortMessage(channel.Problem());
    } else if (gates[g].IsIfg() && gates[g].count > 0) {
      std::fprintf(stderr,
                   "mokta: %s: IFG, the inter-frame gap, is one pseudo-gate; it has no block\n",
                   gates[g].Label().c_str());
      return false;
    }
  }
  return true;
}

// A row of read's output: a gate's failure, or one of its parameters.
struct ReadRow {
  // Every cell starts as Null, so a row fills only the columns it has, and the others print empty.
  Cell time = Null();
  Cell gate = Null();
  Cell pno = Null();
  Cell value = Null();
  Cell hex = Null();
  Cell result = Null();
  Cell latencyMs = Null();
  Cell turnaroundMs = Null();
  Cell attempts = Null();
  Cell naks = Null();
  Cell message = Null();
};

// The order of these entries is the order of the output's columns.
constexpr Columns<ReadRow> kReadColumns{
    {"time", &ReadRow::time},
    {"gate", &ReadRow::gate},
    {"pno", &ReadRow::pno},
    {"value", &ReadRow::value},
    {"hex", &ReadRow::hex},
    {"result", &ReadRow::result},
    {"latency_ms", &ReadRow::latencyMs},
    {"turnaround_ms", &ReadRow::turnaroundMs},
    {"attempts", &ReadRow::attempts},
    {"naks", &ReadRow::naks},
    {"message", &ReadRow::message},
};

// A gate the driver refused: nothing was sent, and the time is that of the
// refusal.
void AddRefused(RowReport<ReadRow>& report, const Gate& gate, const std::string& refusal,
                bool quiet) {
  // In quiet mode the report is never printed, so the refusal would otherwise not be shown at all.
  // It goes to standard error instead.
  if (quiet) {
    std::fprintf(stderr, "mokta: %s: %s\n", gate.Label().c_str(), refusal.c_str());
  }
  report.Add({.time = Time(std::chrono::system_clock::now()),
              .gate = Text(gate.Label()),
              .result = Number(kResultAddressRefused),
              .message = Text(refusal)});
}

// -q: values as they come, each failure on standard error at its place.
void PrintQuiet(const Gate& gate, const Outcome& outcome) {
  // A result of 0 is success: the values go to standard output, and a failure's message goes to
  // standard error.
  if (outcome.result == 0) {
    std::printf("%s\n", QuietValues(outcome.values).c_str());
  } else {
    std::fprintf(stderr, "mokta: %s: %s\n", gate.Label().c_str(),
                 ShortMessage(outcome.message).c_str());
  }
  // Flushing after each gate makes its line appear as soon as it is read, even when standard
  // output is a pipe.
  std::fflush(stdout);
}

// A gate's rows: one for a failure, else one per parameter, the request's
// figures on the first.
void AddRead(RowReport<ReadRow>& report, const Gate& gate, const Outcome& outcome,
             const WireFigures& wire) {
  // IFG gets no latency cell; every other gate carries the outcome's latency rounded to one
  // decimal.
  const Cell latency = gate.IsIfg() ? Null() : Number(outcome.latencyMs, 1);
  const auto pno = static_cast<long long>(gate.parsed.pno);
  // A failed gate gets one row: no value and no hex, the result code, and the driver's short
  // message.
  if (outcome.result != 0) {
    report.Add({.time = Time(outcome.startedAt),
                .gate = Text(gate.Label()),
                .pno = Number(pno),
                .result = Number(static_cast<long long>(outcome.result)),
                .latencyMs = latency,
                .turnaroundMs = TurnaroundCell(wire),
                .attempts = AttemptsCell(gate, wire),
                .naks = NaksCell(gate, wire),
                .message = Text(ShortMessage(outcome.message))});
    return;
  }
  // One row is added per value, and the parameter number counts up from the gate's. A gate at pno
  // 5 read as a block of 3 gives rows with pno 5, 6 and 7, while IFG rows have no pno.
  for (std::size_t k = 0; k < outcome.values.size(); ++k) {
    const uint16_t value = outcome.values[k];
    ReadRow row{.time = Time(outcome.startedAt),
                .gate = Text(gate.Label()),
                .pno = gate.IsIfg() ? Null() : Number(pno + static_cast<long long>(k)),
                .value = Number(static_cast<long long>(value)),
                .hex = Text(HexWord(value)),
                .result = Number(0LL),
                .message = Text("")};
    // The request's latency, turnaround, attempts and NAKs go on the block's first row only, since
    // the whole block was a single request.
    if (k == 0) {
      row.latencyMs = latency;
      row.turnaroundMs = TurnaroundCell(wire);
      row.attempts = AttemptsCell(gate, wire);
      row.naks = NaksCell(gate, wire);
    }
    report.Add(std::move(row));
  }
}

}  // namespace

// Runs in a fixed order: usage checks, gate parsing, port start, driver checks of every gate, then
// one request per gate. The report and summary come last. The exit code is the largest one met,
// unless an interrupt ends the loop.
int Read(const DriverLibrary& driver, const TransferOptions& options, OutputFormat format,
         WireTrace* trace, const std::atomic<bool>& stop) {
  // The -q check and the line check both come before anything is parsed or opened, so a usage
  // error never touches the port.
  if ((options.quiet && !QuietFits(format, false)) || !TakesLine(options.line)) {
    return kExitUsage;
  }
  std::vector<Gate> gates;
  if (!GatesOf(options, gates)) {
    return kExitUsage;
  }
  // The port is opened only after every address has parsed, so a bad address never opens it.
  HostChannel channel(driver, options.line, kFirstPortAlias);
  if (!channel.Start()) {
    std::fprintf(stderr, "mokta: %s\n", channel.Problem().c_str());
    return kExitPort;
  }
  std::vector<std::string> refusals;
  // All gates are checked before the first request, so a refused IFG block leaves the line
  // untouched.
  if (!Refusals(channel, gates, refusals)) {
    return kExitUsage;
  }
  RowReport<ReadRow> report(kReadColumns);
  Counters counters;
  WireFigures frames;
  int exitCode = kExitOk;
  // stop is tested before each gate. A Ctrl-C lets the current request finish, and the gates after
  // it are neither read nor reported.
  for (std::size_t g = 0; g < gates.size(); ++g) {
    if (stop) {
      exitCode = kExitInterrupted;
      break;
    }
    const Gate& gate = gates[g];
    if (!refusals[g].empty()) {
      AddRefused(report, gate, refusals[g], options.quiet);
      // std::max keeps the larger of the codes met so far, so one refused gate among good ones
      // still sets the exit code.
      exitCode = std::max<int>(exitCode, kExitRefused);
      continue;
    }
    // The buffer holds gate.Words() zero words, the space the reply is read into.
    const Outcome outcome =
        channel.Read(gate, std::vector<uint16_t>(static_cast<std::size_t>(gate.Words()), 0));
    // Count feeds the counters and frame figures that the table's summary prints. It returns this
    // request's wire figures for its rows.
    const WireFigures wire = Count(gate, outcome, channel, trace, counters, frames);
    if (options.quiet) {
      PrintQuiet(gate, outcome);
    }
    if (outcome.result != 0) {
      exitCode = std::max(exitCode, ExitCodeOf(outcome));
    }
    AddRead(report, gate, outcome, wire);
  }
  // The report is printed only at the end, and only without -q. The summary follows it only for
  // the table format.
  if (!options.quiet) {
    report.Print(format, stdout);
    if (format == OutputFormat::kTable) {
      PrintSummary("read", counters, trace, frames, stdout);
    }
  }
  if (exitCode == kExitInterrupted) {
    std::fprintf(stderr, "mokta: interrupted\n");
  }
  return exitCode;
}

namespace {

class ReadCommand final : public Command {
 public:
  void Define(CLI::App& subcommand) override {
    AddPortArgument(subcommand, options_.line);
    subcommand
        .add_option("address", options_.items,
                    "gate addresses: 01005 a value, 010057 bit 7, 01005. the format code, IFG the "
                    "inter-frame gap; ADDRESS:N a block of N (1 to 127)")
        ->required();
    subcommand
        .add_option("--count", options_.count,
                    "read each address without :N as a block of N parameters, 1 (a single read) "
                    "to 127; the first parameter plus N must be 127 at most")
        ->option_text("N")
        ->check(CLI::Range(1, kMaxBlockSize));
    AddQuietFlag(subcommand, options_.quiet,
                 "a line per gate (a block's values on one), no header");
    AddLineOptions(subcommand, options_.line);
  }
  int Run(const Invocation& invocation) override {
    return Read(*invocation.driver, options_, invocation.format, invocation.trace,
                *invocation.stop);
  }

 private:
  TransferOptions options_;
};

}  // namespace

std::unique_ptr<Command> MakeReadCommand() {
  return std::make_unique<ReadCommand>();
}

}  // namespace mokta
