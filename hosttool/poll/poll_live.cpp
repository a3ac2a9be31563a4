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

void DrawLive(std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
              std::chrono::steady_clock::time_point started) {
  Report table({"port", "gate", "value", "trend", "state", "ok", "failed", "last ms", "p50 ms",
                "p95 ms", "turnaround ms"});
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> reconnects;
  for (auto& channel : channels) {
    const std::scoped_lock lock(channel->mutex);
    if (channel->connection.EverLost()) {
      reconnects.push_back(channel->plan.line.port + ": " +
                           DescribeReconnects(channel->connection));
    }
    for (const GateState& gate : channel->gates) {
      const Summary latency = Summarise(gate.counters.latencyMs);
      const Summary turnaround = Summarise(gate.counters.turnaroundMs);
      std::string stateText = gate.lastResult < 0    ? "waiting"
                              : gate.lastResult == 0 ? "ok"
                                                     : "failed";
      if (channel->connection.Lost()) {
        stateText = LostState(channel->connection, now);
      } else if (gate.lastResult == kResultPortLost) {
        stateText = "port lost";
      } else if (gate.lastResult > 0 && !gate.lastMessage.empty()) {
        stateText += ": " + ShortMessage(gate.lastMessage);
      }
      std::string value = gate.valid ? FormatValue(gate.gate, gate.values) : "-";
      if (value.size() > 40) {
        value = value.substr(0, 37) + "...";
      }
      table.Add(
          {Text(channel->plan.line.port), Text(gate.gate.address), Text(value),
           Text(Sparkline(gate.recent.InOrder())), Text(stateText),
           Number(static_cast<long long>(gate.counters.transactions - gate.counters.failures)),
           Number(static_cast<long long>(gate.counters.failures)), Number(gate.lastLatency, 1),
           Number(latency.p50, 1), Number(latency.p95, 1),
           turnaround.count > 0 ? Number(turnaround.p50, 1) : Text("-")});
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\x1b[H\x1b[2J");
  std::printf("mokta poll: %zu channel(s), every %d ms, %.1f s (Ctrl-C stops)\n\n", channels.size(),
              config.intervalMs, seconds);
  table.Print(OutputFormat::kTable, stdout);
  if (!reconnects.empty()) {
    std::printf("\n");
  }
  for (const std::string& line : reconnects) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

}  // namespace mokta
