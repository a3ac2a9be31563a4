// write: gates written by the driver's read-modify-write.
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

// Format-code gates take values up to this one; ValueFitsGate's message spells the range out as 0
// to 4.
constexpr uint16_t kMaxFormatCode = 4;

// "0x" or "0X" switches to base 16 only when a digit may follow, so "0x" alone stays decimal and
// fails at the x. from_chars into an unsigned refuses a sign, so "-1" and "+5" fail. Trailing
// text, empty text and values above 0xFFFF also fail: "0x1F4" gives 500, and "70000" gives
// nullopt.
std::optional<uint16_t> ParseValue(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// What a write's gate held before it: the driver leaves the whole parameter
// it read; a bit gate held one bit of it.
unsigned Before(const Gate& gate, const Outcome& outcome) {
  // values[0] is the buffer's second word, where the driver's read left the parameter. For a bit
  // gate it is shifted by the bit number parsed in Check and masked: word 0x0005 at bit 2 gives 1.
  const unsigned word = outcome.values[0];
  return gate.IsBit() ? (word >> static_cast<unsigned>(gate.parsed.bitNumber)) & 1U : word;
}

}  // namespace

// Bit gates take 0 or 1 and format-code gates take 0 to kMaxFormatCode; any other gate takes the
// whole 16-bit range. problem is written only on refusal, and must then be non-null.
bool ValueFitsGate(const Gate& gate, uint16_t value, std::string* problem) {
  if (gate.IsBit() && value > 1) {
    *problem = "a bit takes 0 or 1";
    return false;
  }
  if (gate.IsFormatCode() && value > kMaxFormatCode) {
    *problem = "a format code takes 0 to 4";
    return false;
  }
  return true;
}

namespace {

// text is the item as typed, kept for messages. A non-empty refusal marks an assignment that is
// reported but never sent.
struct Assignment {
  Gate gate;
  uint16_t value = 0;
  std::string text;
  std::string refusal;  // the driver's, when it refused the address
};

// The ADDRESS=VALUE items of the command line. False, with the reason on
// standard error, for one that is not.
bool AssignmentsOf(const TransferOptions& options, std::vector<Assignment>& assignments) {
  // The port test comes first, so a port among the items gets its own message. The value is
  // whatever follows the first '='. An item without '=' gets nullopt and is refused. The first bad
  // item stops the loop, and the items before it stay appended.
  for (const std::string& item : options.items) {
    if (LooksLikePort(item)) {
      std::fprintf(stderr, "mokta: %s is a port, not ADDRESS=VALUE: one port per command line\n",
                   item.c_str());
      return false;
    }
    const auto equals = item.find('=');
    const auto value = equals == std::string::npos
                           ? std::nullopt
                           : ParseValue(std::string_view(item).substr(equals + 1));
    if (!value) {
      std::fprintf(
          stderr,
          "mokta: '%s' is not ADDRESS=VALUE with a VALUE from 0 to 65535 (or 0x0000 to 0xFFFF)\n",
          item.c_str());
      return false;
    }
    Gate gate;
    gate.address = item.substr(0, equals);
    // An address with ':' is the ADDRESS:N block form, which this command refuses.
    if (gate.address.find(':') != std::string::npos) {
      std::fprintf(stderr,
                   "mokta: '%s': a block cannot be written; write its gates one by one, each as "
                   "ADDRESS=VALUE\n",
                   item.c_str());
      return false;
    }
    assignments.push_back({gate, *value, item, ""});
  }
  return true;
}

// Every address and value checked before the first request. False, with
// the reason on standard error, for a value its gate cannot take.
bool CheckAssignments(HostChannel& channel, std::vector<Assignment>& assignments) {
  // An address the driver refuses does not stop the loop: its message is kept for the report. A
  // value the gate cannot take stops the whole command before any write. ValueFitsGate runs only
  // after a successful Check, which has filled gate.parsed.
  for (Assignment& assignment : assignments) {
    std::string problem;
    if (!channel.Check(assignment.gate)) {
      assignment.refusal = ShortMessage(channel.Problem());
    } else if (!ValueFitsGate(assignment.gate, assignment.value, &problem)) {
      std::fprintf(stderr, "mokta: '%s': %s\n", assignment.text.c_str(), problem.c_str());
      return false;
    }
  }
  return true;
}

// A row of write's output: an assignment and what became of it.
struct WriteRow {
  // Every cell starts null, so a column an outcome does not fill stays null.
  Cell time = Null();
  Cell gate = Null();
  Cell value = Null();
  Cell before = Null();
  Cell result = Null();
  Cell latencyMs = Null();
  Cell turnaroundMs = Null();
  Cell attempts = Null();
  Cell naks = Null();
  Cell message = Null();
};

// These set the output's column names and order, each tied to one WriteRow field.
constexpr Columns<WriteRow> kWriteColumns{
    {"time", &WriteRow::time},
    {"gate", &WriteRow::gate},
    {"value", &WriteRow::value},
    {"before", &WriteRow::before},
    {"result", &WriteRow::result},
    {"latency_ms", &WriteRow::latencyMs},
    {"turnaround_ms", &WriteRow::turnaroundMs},
    {"attempts", &WriteRow::attempts},
    {"naks", &WriteRow::naks},
    {"message", &WriteRow::message},
};

// An assignment the driver refused: nothing was sent, and the time is that
// of the refusal.
void AddRefused(RowReport<WriteRow>& report, const Assignment& assignment) {
  // No request was made here, so before, latency and the wire columns stay null.
  report.Add({.time = Time(std::chrono::system_clock::now()),
              .gate = Text(assignment.gate.address),
              .value = Number(static_cast<long long>(assignment.value)),
              .result = Number(kResultAddressRefused),
              .message = Text(assignment.refusal)});
}

void AddWritten(RowReport<WriteRow>& report, const Assignment& assignment, const Outcome& outcome,
                const WireFigures& wire) {
  const Gate& gate = assignment.gate;
  // The time is when the request started. before is filled only when the driver's read is known to
  // have happened. The pseudo-gate has no latency, since it makes no traffic.
  report.Add({.time = Time(outcome.startedAt),
              .gate = Text(gate.address),
              .value = Number(static_cast<long long>(assignment.value)),
              .before = outcome.beforeKnown ? Number(static_cast<long long>(Before(gate, outcome)))
                                            : Null(),
              .result = Number(static_cast<long long>(outcome.result)),
              .latencyMs = gate.IsIfg() ? Null() : Number(outcome.latencyMs, 1),
              .turnaroundMs = TurnaroundCell(wire),
              .attempts = AttemptsCell(gate, wire),
              .naks = NaksCell(gate, wire),
              .message = Text(ShortMessage(outcome.message))});
}

}  // namespace

// The line and items are checked before the port opens, giving a usage exit. Addresses are checked
// after Start, because Check calls the driver. Rows are printed after the loop, so the writes made
// before an interruption are still reported.
int Write(const DriverLibrary& driver, const TransferOptions& options, OutputFormat format,
          WireTrace* trace, const std::atomic<bool>& stop) {
  std::vector<Assignment> assignments;
  if (!TakesLine(options.line) || !AssignmentsOf(options, assignments)) {
    return kExitUsage;
  }
  HostChannel channel(driver, options.line, kFirstPortAlias);
  if (!channel.Start()) {
    std::fprintf(stderr, "mokta: %s\n", channel.Problem().c_str());
    return kExitPort;
  }
  if (!CheckAssignments(channel, assignments)) {
    return kExitUsage;
  }
  RowReport<WriteRow> report(kWriteColumns);
  Counters counters;
  WireFigures frames;
  int exitCode = kExitOk;
  for (const Assignment& assignment : assignments) {
    // The stop flag is read before each write, never during one. kExitInterrupted replaces any
    // code gathered so far.
    if (stop) {
      exitCode = kExitInterrupted;
      break;
    }
    if (!assignment.refusal.empty()) {
      AddRefused(report, assignment);
      // max keeps the largest exit code seen across all assignments.
      exitCode = std::max<int>(exitCode, kExitRefused);
      continue;
    }
    const Outcome outcome = channel.Write(assignment.gate, assignment.value);
    const WireFigures wire = Count(assignment.gate, outcome, channel, trace, counters, frames);
    if (outcome.result != 0) {
      exitCode = std::max(exitCode, ExitCodeOf(outcome));
    }
    AddWritten(report, assignment, outcome, wire);
  }
  report.Print(format, stdout);
  // The statistics follow only the table format, so csv and json output carry rows alone.
  if (format == OutputFormat::kTable) {
    PrintSummary("write", counters, trace, frames, stdout);
  }
  if (exitCode == kExitInterrupted) {
    std::fprintf(stderr, "mokta: interrupted\n");
  }
  return exitCode;
}

namespace {

class WriteCommand final : public Command {
 public:
  // The assignment option is required, so the parser demands at least one ADDRESS=VALUE.
  void Define(CLI::App& subcommand) override {
    AddPortArgument(subcommand, options_.line);
    subcommand
        .add_option("assignment", options_.items, "ADDRESS=VALUE (decimal or 0x hexadecimal)")
        ->required();
    AddLineOptions(subcommand, options_.line);
  }
  // options_ has been filled by the options registered in Define. invocation.driver and
  // invocation.stop are dereferenced, so both must be set.
  int Run(const Invocation& invocation) override {
    return Write(*invocation.driver, options_, invocation.format, invocation.trace,
                 *invocation.stop);
  }

 private:
  TransferOptions options_;
};

}  // namespace

// The command table calls this maker for "write".
std::unique_ptr<Command> MakeWriteCommand() {
  return std::make_unique<WriteCommand>();
}

}  // namespace mokta
