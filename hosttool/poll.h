// poll: reads a set of gates on one or more channels, round after round, one
// thread per channel (a channel's requests never overlap), with a live table
// or a stream of rows, and statistics at the end.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "channel.h"
#include "driver_loader.h"
#include "output.h"

namespace mokta {

class WireTrace;

struct PollChannel {
  LineOptions line;
  std::vector<std::string> gates;  // "ADDRESS" or "ADDRESS:N"
  // Where each gate came from, "FILE:LINE: ", for messages; empty for the
  // command line.
  std::vector<std::string> gateOrigins;
};

struct PollPlan {
  std::vector<PollChannel> channels;
  int intervalMs = 1000;
  long rounds = 0;  // 0: until stopped
};

// Reads a poll configuration file into plan. False and a message naming the
// file, the line and the problem when it is not usable.
bool LoadPollConfig(const std::string& path, PollPlan& plan, std::string* problem);

// How a gate's words read to a person: a value, a bit, a format code, or a
// block's values.
std::string FormatValue(const Gate& gate, const std::vector<uint16_t>& values);

// A transaction's values as --quiet prints them: the numbers alone, a block's
// separated by single spaces ("253 300 480"), a format code as its number.
std::string QuietValues(const std::vector<uint16_t>& values);

// Whether two port names name the same port: the same COMn (in any case),
// or paths to one device (through links as well).
bool SamePort(const std::string& first, const std::string& second);

// The rows a poll transaction streams as CSV or JSON, under the columns
// time, round, port, gate, pno, value, result, latency_ms, turnaround_ms, message.
// JSON: one row, a block's values as an array. CSV: one row per parameter,
// as read prints them. A failed transaction has no value (null, or an empty
// cell); turnaround is negative when none was measured.
std::vector<std::vector<Cell>> StreamRows(OutputFormat format, long round, const std::string& port,
                                          const Gate& gate, const Outcome& outcome,
                                          double turnaround);

// How a poll shows its transactions: a live table, a stream of lines or rows
// in the format, or (quiet) each transaction's values on a line of their own,
// failures on standard error and no statistics.
enum class PollView { kLive, kStream, kQuiet };

// Runs the plan until its rounds are done or stop is set; returns the exit code.
int RunPoll(const DriverLibrary& driver, const PollPlan& plan, OutputFormat format, PollView view,
            WireTrace* trace, const std::atomic<bool>& stop);

}  // namespace mokta
