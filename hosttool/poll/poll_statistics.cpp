// The figures a poll prints at its end, channel by channel.
#include "poll/poll_statistics.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/stats.h"

namespace mokta {

void PrintStatistics(std::vector<std::unique_ptr<ChannelState>>& channels,
                     std::chrono::steady_clock::time_point started, std::FILE* out) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  for (auto& channel : channels) {
    Counters total;
    for (const GateState& gate : channel->gates) {
      total.Merge(gate.counters);
    }
    const double failed = total.transactions == 0 ? 0.0
                                                  : 100.0 * static_cast<double>(total.failures) /
                                                        static_cast<double>(total.transactions);
    std::fprintf(out, "\n--- %s poll statistics ---\n", channel->plan.line.port.c_str());
    std::fprintf(out, "%llu transactions, %llu ok, %llu failed, %.1f%% failure, time %.0f ms\n",
                 static_cast<unsigned long long>(total.transactions),
                 static_cast<unsigned long long>(total.transactions - total.failures),
                 static_cast<unsigned long long>(total.failures), failed, ms);
    // The requests on the line, beside the transactions of the gates: with
    // the read plan a request serves several gates.
    std::fprintf(
        out, "requests: %llu in the last round for %zu gates, %llu in %ld rounds (read plan %s)\n",
        static_cast<unsigned long long>(channel->roundRequests), channel->gates.size(),
        static_cast<unsigned long long>(channel->requests), channel->rounds,
        channel->readPlan.Joined() ? "on" : "off");
    std::fprintf(out, "latency %s\n", Describe(Summarise(total.latencyMs)).c_str());
    std::fprintf(out, "turnaround %s\n", Describe(Summarise(total.turnaroundMs)).c_str());
    if (channel->connection.EverLost()) {
      std::fprintf(out, "%s\n", DescribeReconnects(channel->connection).c_str());
    }
  }
}

}  // namespace mokta
