// The figures a poll prints at its end, channel by channel.
#include "poll/poll_statistics.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/stats.h"

namespace mokta {
namespace {

// A figure with one decimal, as the statistics print them.
std::string OneDecimal(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

// The requests on the line, beside the transactions of the gates: with the
// read plan a request serves several gates. A round stopped half-way says
// nothing of what a round takes, so the last full one is shown.
std::string RequestsLine(const ChannelState& channel) {
  const std::string last = channel.fullRoundRequests
                               ? std::to_string(*channel.fullRoundRequests) + " in the last round"
                               : std::string("no round finished");
  return "requests: " + last + " for " + std::to_string(channel.gates.size()) + " gates, " +
         std::to_string(channel.requests) + " in " + std::to_string(channel.rounds) +
         " rounds (read plan " + (channel.readPlan.Joined() ? "on" : "off") + ")\n";
}

}  // namespace

std::string ChannelStatistics(const ChannelState& channel, double ms) {
  Counters total;
  for (const GateState& gate : channel.gates) {
    total.Merge(gate.counters);
  }
  const double failed = total.transactions == 0 ? 0.0
                                                : 100.0 * static_cast<double>(total.failures) /
                                                      static_cast<double>(total.transactions);
  std::string text = "\n--- " + channel.plan.line.port + " poll statistics ---\n";
  text += std::to_string(total.transactions) + " transactions, " +
          std::to_string(total.transactions - total.failures) + " ok, " +
          std::to_string(total.failures) + " failed, " + OneDecimal(failed) + "% failure, time " +
          std::to_string(std::llround(ms)) + " ms\n";
  text += RequestsLine(channel);
  text += "latency " + Describe(Summarise(total.latencyMs)) + "\n";
  text += "turnaround " + Describe(Summarise(total.turnaroundMs)) + "\n";
  if (channel.connection.EverLost()) {
    text += DescribeReconnects(channel.connection) + "\n";
  }
  return text;
}

void PrintStatistics(std::vector<std::unique_ptr<ChannelState>>& channels,
                     std::chrono::steady_clock::time_point started, std::FILE* out) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  for (const auto& channel : channels) {
    std::fputs(ChannelStatistics(*channel, ms).c_str(), out);
  }
}

}  // namespace mokta
