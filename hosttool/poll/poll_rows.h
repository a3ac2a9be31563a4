// How a poll's transactions read: a gate's value for people, the values
// alone for -q, and the typed rows of the CSV and JSON streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/output.h"
#include "core/wire_trace.h"

namespace mokta {

// How a gate's words read to a person: a value, a bit, a format code, or a
// block's values.
std::string FormatValue(const Gate& gate, const std::vector<uint16_t>& values);

// A transaction's values as --quiet prints them: the numbers alone, a block's
// separated by single spaces ("253 300 480"), a format code as its number.
std::string QuietValues(const std::vector<uint16_t>& values);

// A row of a poll's CSV and JSON stream: a transaction, or in CSV one
// parameter of a block.
struct PollRow {
  Cell time = Null();
  Cell round = Null();
  Cell port = Null();
  Cell gate = Null();
  Cell pno = Null();
  Cell value = Null();
  Cell result = Null();
  Cell latencyMs = Null();
  Cell turnaroundMs = Null();
  Cell attempts = Null();
  Cell naks = Null();
  Cell message = Null();
};

inline constexpr Columns<PollRow> kPollColumns{
    {"time", &PollRow::time},
    {"round", &PollRow::round},
    {"port", &PollRow::port},
    {"gate", &PollRow::gate},
    {"pno", &PollRow::pno},
    {"value", &PollRow::value},
    {"result", &PollRow::result},
    {"latency_ms", &PollRow::latencyMs},
    {"turnaround_ms", &PollRow::turnaroundMs},
    {"attempts", &PollRow::attempts},
    {"naks", &PollRow::naks},
    {"message", &PollRow::message},
};

// The names of kPollColumns: the stream's Report.
std::vector<std::string> StreamColumns();

// The cells of a transaction's figures from the wire trace: its turnaround
// (null when none was measured), and how many request frames and NAKs it
// sent (null without a trace, and for a gate that makes no traffic).
Cell TurnaroundCell(const WireFigures& wire);
Cell AttemptsCell(const Gate& gate, const WireFigures& wire);
Cell NaksCell(const Gate& gate, const WireFigures& wire);

// The rows a poll transaction streams as CSV or JSON. JSON: one row, a
// block's values as an array. CSV: one row per parameter, as read prints
// them, the transaction's figures on the first. A failed transaction has no
// value (null, or an empty cell).
std::vector<PollRow> StreamRows(OutputFormat format, long round, const std::string& port,
                                const Gate& gate, const Outcome& outcome, const WireFigures& wire);

// Prints one transaction as it happens: quiet (values alone, failures on
// standard error), a line for people (format table), or stream rows on
// report, a Report of StreamColumns(). Callable from every channel's
// thread.
void StreamRow(const Report& report, OutputFormat format, bool quiet, const std::string& port,
               const Gate& gate, long round, const Outcome& outcome, const WireFigures& wire);

}  // namespace mokta
