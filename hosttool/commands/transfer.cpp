// What read, write and poll share: counting, the summary, -q.
#include "commands/transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "core/exit_codes.h"
#include "core/messages.h"
#include "core/stats.h"
#include "core/wire_trace.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"
#include "platform/platform.h"
#include "poll/poll.h"
#include "poll/poll_rows.h"

namespace mokta {

// A uint16_t never needs more than four hex digits, so "0x", four digits and the terminator fit in
// the eight bytes; the zero padding keeps every word the same width, e.g. 10 gives "0x000A".
std::string HexWord(uint16_t value) {
  std::vector<char> text(8);
  std::snprintf(text.data(), text.size(), "0x%04X", value);
  return text.data();
}

// The ok count is transactions minus failures. Turnaround and frame lines appear only with a
// trace, because Count fills turnaroundMs and frames only when one is given.
void PrintSummary(const char* what, const Counters& counters, WireTrace* trace,
                  const WireFigures& frames, std::FILE* out) {
  std::fprintf(out,
               "\n--- %s statistics ---\n%llu transactions, %llu ok, %llu failed\nlatency %s\n",
               what, static_cast<unsigned long long>(counters.transactions),
               static_cast<unsigned long long>(counters.transactions - counters.failures),
               static_cast<unsigned long long>(counters.failures),
               Describe(Summarise(counters.latencyMs)).c_str());
  if (trace != nullptr) {
    std::fprintf(out, "turnaround %s\n", Describe(Summarise(counters.turnaroundMs)).c_str());
    std::fprintf(out, "frames sent: %d requests, %d NAKs; reply blocks received: %d\n",
                 frames.attempts, frames.naks, frames.replyBlocks);
  }
}

// The pseudo-gate returns before anything is counted, so it adds no transaction, latency or
// failure. With a trace, a negative turnaround means none was measured and is kept out of the
// statistics. Any nonzero result counts as a failure.
WireFigures Count(const Gate& gate, const Outcome& outcome, const HostChannel& channel,
                  WireTrace* trace, Counters& counters, WireFigures& frames) {
  WireFigures wire;
  if (gate.IsIfg()) {
    return wire;  // the pseudo-gate makes no traffic: not a transaction
  }
  if (trace != nullptr) {
    wire = trace->Collect(channel.PortHandle());
    if (wire.TurnaroundMs() >= 0) {
      counters.turnaroundMs.push_back(wire.TurnaroundMs());
    }
    frames.attempts += wire.attempts;
    frames.naks += wire.naks;
    frames.replyBlocks += wire.replyBlocks;
  }
  ++counters.transactions;
  counters.latencyMs.push_back(outcome.latencyMs);
  if (outcome.result != 0) {
    ++counters.failures;
  }
  return wire;
}

// With any format but table, or with --live, -q is refused: the reason goes to standard error and
// the caller gets false.
bool QuietFits(OutputFormat format, bool live) {
  if (format != OutputFormat::kTable) {
    std::fprintf(stderr, "mokta: -q prints the values alone: leave out --format %s\n",
                 format == OutputFormat::kCsv ? "csv" : "json");
    return false;
  }
  if (live) {
    std::fprintf(stderr, "mokta: -q prints the values alone: leave out --live\n");
    return false;
  }
  return true;
}

}  // namespace mokta
