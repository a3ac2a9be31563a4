// How a poll's transactions read: a gate's value for people, the values
// alone for -q, and the typed rows of the CSV and JSON streams.
#include "poll/poll_rows.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"

namespace mokta {

// The separator goes in front of each value but the first, so the text has no leading or trailing
// space; an empty vector gives an empty string.
std::string QuietValues(const std::vector<uint16_t>& values) {
  std::string text;
  for (const uint16_t value : values) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.append(std::to_string(value));
  }
  return text;
}

// The checks run in this order: no values gives "", a block (count above zero) gives all its
// values as QuietValues joins them, a format code gives "format N", and anything else gives its
// first word alone.
std::string FormatValue(const Gate& gate, const std::vector<uint16_t>& values) {
  if (values.empty()) {
    return "";
  }
  if (gate.count > 0) {
    return QuietValues(values);
  }
  if (gate.IsFormatCode()) {
    return "format " + std::to_string(values[0]);
  }
  return std::to_string(values[0]);
}

std::vector<std::string> StreamColumns() {
  return kPollColumns.Names();
}

// A negative turnaround means none was measured, so the cell is null rather than a number.
Cell TurnaroundCell(const WireFigures& wire) {
  const double turnaround = wire.TurnaroundMs();
  return turnaround >= 0 ? Number(turnaround, 1) : Null();
}

// The count is null when there was no wire trace, and null for IFG, which sends no frames.
Cell AttemptsCell(const Gate& gate, const WireFigures& wire) {
  return wire.measured && !gate.IsIfg() ? Number(static_cast<long long>(wire.attempts)) : Null();
}

Cell NaksCell(const Gate& gate, const WireFigures& wire) {
  return wire.measured && !gate.IsIfg() ? Number(static_cast<long long>(wire.naks)) : Null();
}

std::vector<PollRow> StreamRows(OutputFormat format, long round, const std::string& port,
                                const Gate& gate, const Outcome& outcome, const WireFigures& wire) {
  // A row of the transaction: its parameter and value; the transaction's
  // figures go on the first row only. No latency for IFG, nor for a gate on
  // a lost port: no call was made.
  const auto row = [&](Cell pno, Cell value, bool first) {
    // The lambda captures every argument by reference, so each row shares the transaction's time,
    // round, port, gate, result and message.
    PollRow shown{.time = Time(outcome.startedAt),
                  .round = Number(static_cast<long long>(round)),
                  .port = Text(port),
                  .gate = Text(gate.Label()),
                  .pno = std::move(pno),
                  .value = std::move(value),
                  .result = Number(static_cast<long long>(outcome.result)),
                  .message = Text(ShortMessage(outcome.message))};
    // Only the first row carries the transaction's figures, so summing the CSV columns counts each
    // transaction once.
    if (first) {
      shown.latencyMs =
          gate.IsIfg() || outcome.latencyMs < 0 ? Null() : Number(outcome.latencyMs, 1);
      shown.turnaroundMs = TurnaroundCell(wire);
      shown.attempts = AttemptsCell(gate, wire);
      shown.naks = NaksCell(gate, wire);
    }
    return shown;
  };
  // IFG has no parameter, so its pno is null.
  const Cell pno = gate.IsIfg() ? Null() : Number(static_cast<long long>(gate.parsed.pno));
  // A failure, or a success with no words, still yields one row, with a null value and its
  // figures, so the stream records every transaction.
  if (outcome.result != 0 || outcome.values.empty()) {
    return {row(pno, Null(), true)};
  }
  if (gate.count == 0) {
    return {row(pno, Number(static_cast<long long>(outcome.values[0])), true)};
  }
  // JSON keeps a block whole: one row whose value is an array.
  if (format == OutputFormat::kJson) {
    return {row(pno, Numbers(outcome.values), true)};
  }
  std::vector<PollRow> rows;
  // In CSV each word gets its own row, numbered from the gate's first parameter. For example, pno
  // 10 with three values gives rows 10, 11 and 12, and only row 10 carries the figures.
  for (std::size_t k = 0; k < outcome.values.size(); ++k) {
    rows.push_back(row(Number(static_cast<long long>(gate.parsed.pno) + static_cast<long long>(k)),
                       Number(static_cast<long long>(outcome.values[k])), k == 0));
  }
  return rows;
}

namespace {

// Every channel's thread prints through this one lock, so the lines of different transactions
// never interleave.
std::mutex printing;

}  // namespace

void StreamRow(const Report& report, OutputFormat format, bool quiet, const std::string& port,
               const Gate& gate, long round, const Outcome& outcome, const WireFigures& wire) {
  // The value is formatted before the lock is taken, which keeps the locked part short.
  const std::string value = outcome.result == 0 ? FormatValue(gate, outcome.values) : "";
  const std::scoped_lock lock(printing);
  if (quiet) {
    if (outcome.result == 0) {
      std::printf("%s\n", QuietValues(outcome.values).c_str());
    } else {
      std::fprintf(stderr, "mokta: %s round %ld %s %s: %s\n", IsoTime(outcome.startedAt).c_str(),
                   round, port.c_str(), gate.Label().c_str(), outcome.message.c_str());
    }
  } else if (format == OutputFormat::kTable) {
    // One line per transaction, as ping prints one per reply.
    std::printf("%s  round %ld  %s  %s  %s", IsoTime(outcome.startedAt).c_str(), round,
                port.c_str(), gate.Label().c_str(),
                outcome.result == 0 ? ("= " + value).c_str() : "failed");
    // IFG makes no call, and a negative latency means the lost port answered without one, so
    // neither prints a time.
    if (!gate.IsIfg() && outcome.latencyMs >= 0) {
      std::printf("  %.1f ms", outcome.latencyMs);
    }
    if (wire.TurnaroundMs() >= 0) {
      std::printf("  turnaround %.1f ms", wire.TurnaroundMs());
    }
    if (wire.measured && !gate.IsIfg()) {
      std::printf("  attempts %d  naks %d", wire.attempts, wire.naks);
    }
    std::printf("%s%s\n", outcome.message.empty() ? "" : "  ", outcome.message.c_str());
  } else {
    for (PollRow& row : StreamRows(format, round, port, gate, outcome, wire)) {
      report.PrintRow(format, kPollColumns.CellsOf(std::move(row)), stdout);
    }
  }
  // The flush happens while the lock is still held, so each transaction appears as it happens even
  // when stdout is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace mokta
