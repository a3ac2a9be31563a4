// The live table of a poll: every gate's last value, a sparkline of its
// latest values, and its state, redrawn in place.
#include "poll/poll_live.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/stats.h"
#include "poll/poll_rows.h"
#include "poll/sparkline.h"

namespace mokta {
namespace {

using Clock = std::chrono::steady_clock;

// A gate's state: waiting for its first read, ok, failed and why, or its
// port lost (and, while the poll runs, when the next attempt comes).
std::string GateStateText(const ChannelState& channel, const GateState& gate, Clock::time_point now,
                          bool ended) {
  // A lost connection outranks every gate's own result. Once the poll has ended, only "port lost"
  // is shown, without the next attempt's time.
  if (channel.connection.Lost()) {
    return ended ? std::string("port lost") : LostState(channel.connection, now);
  }
  // This is tested before the sign tests, so this result shows as port lost whatever its value.
  if (gate.lastResult == kResultPortLost) {
    return "port lost";
  }
  // Any other negative result means no read has finished yet.
  if (gate.lastResult < 0) {
    return "waiting";
  }
  if (gate.lastResult == 0) {
    return "ok";
  }
  // A positive result is a failure; the message is shortened when there is one.
  return gate.lastMessage.empty() ? "failed" : "failed: " + ShortMessage(gate.lastMessage);
}

// A gate's row of the live table.
struct LiveRow {
  Cell port = Null();
  Cell gate = Null();
  Cell value = Null();
  Cell trend = Null();
  Cell state = Null();
  Cell ok = Null();
  Cell failed = Null();
  Cell lastMs = Null();
  Cell p50Ms = Null();
  Cell p95Ms = Null();
  Cell turnaroundMs = Null();
};

constexpr Columns<LiveRow> kLiveColumns{
    {"port", &LiveRow::port},
    {"gate", &LiveRow::gate},
    {"value", &LiveRow::value},
    {"trend", &LiveRow::trend},
    {"state", &LiveRow::state},
    {"ok", &LiveRow::ok},
    {"failed", &LiveRow::failed},
    {"last ms", &LiveRow::lastMs},
    {"p50 ms", &LiveRow::p50Ms},
    {"p95 ms", &LiveRow::p95Ms},
    {"turnaround ms", &LiveRow::turnaroundMs},
};

void AddGateRow(RowReport<LiveRow>& table, const ChannelState& channel, const GateState& gate,
                Clock::time_point now, bool ended) {
  // The latency percentiles are always shown, but turnaround shows its p50 only when it has
  // samples, and "-" otherwise.
  const Summary latency = Summarise(gate.counters.latencyMs);
  const Summary turnaround = Summarise(gate.counters.turnaroundMs);
  std::string value = gate.valid ? FormatValue(gate.gate, gate.values) : "-";
  // Long values are cut to 40 characters in all: 37 of the value and "...". For example, a
  // 50-character value shows its first 37 characters followed by "...".
  if (value.size() > 40) {
    value = value.substr(0, 37) + "...";
  }
  // The gate as every other output names it: a block with its size.
  table.Add(
      {.port = Text(channel.plan.line.port),
       .gate = Text(gate.gate.Label()),
       .value = Text(value),
       .trend = Text(Sparkline(gate.recent.InOrder())),
       .state = Text(GateStateText(channel, gate, now, ended)),
       .ok = Number(static_cast<long long>(gate.counters.transactions - gate.counters.failures)),
       .failed = Number(static_cast<long long>(gate.counters.failures)),
       .lastMs = Number(gate.lastLatency, 1),
       .p50Ms = Number(latency.p50, 1),
       .p95Ms = Number(latency.p95, 1),
       .turnaroundMs = turnaround.count > 0 ? Number(turnaround.p50, 1) : Text("-")});
}

}  // namespace

void WriteLive(const std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
               Clock::duration elapsed, Clock::time_point now, bool ended, std::FILE* out) {
  RowReport<LiveRow> table(kLiveColumns);
  std::vector<std::string> reconnects;
  for (const auto& channel : channels) {
    // Each channel's mutex is held while its connection and gates are read, one channel at a time,
    // so a channel's rows agree with one another but not with other channels' rows.
    const std::scoped_lock lock(channel->mutex);
    // Reconnect lines are only shown while the poll runs; the final table leaves them out.
    if (channel->connection.EverLost() && !ended) {
      reconnects.push_back(channel->plan.line.port + ": " +
                           DescribeReconnects(channel->connection));
    }
    for (const GateState& gate : channel->gates) {
      AddGateRow(table, *channel, gate, now, ended);
    }
  }
  std::fprintf(out, "mokta poll: %zu channel(s), every %d ms, %.1f s (Ctrl-C stops)\n\n",
               channels.size(), config.intervalMs, std::chrono::duration<double>(elapsed).count());
  table.Print(OutputFormat::kTable, out);
  if (!reconnects.empty()) {
    std::fprintf(out, "\n");
  }
  for (const std::string& line : reconnects) {
    std::fprintf(out, "%s\n", line.c_str());
  }
}

void DrawLive(const std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
              Clock::time_point started, bool ended) {
  const auto now = Clock::now();
  // Moves the cursor home and clears the screen, so each frame is drawn over the last one.
  std::printf("\x1b[H\x1b[2J");
  WriteLive(channels, config, now - started, now, ended, stdout);
  // Flushed so the whole frame appears at once, even when stdout is buffered.
  std::fflush(stdout);
}

}  // namespace mokta
