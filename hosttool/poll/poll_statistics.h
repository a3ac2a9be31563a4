// The figures a poll prints at its end, channel by channel.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "poll/poll_state.h"

namespace mokta {

// One channel's figures after ms milliseconds of polling, a line each,
// under its "--- PORT poll statistics ---" heading. Every round a gate was
// due counts, a round without the port a failed one; the requests are
// those of the last round that ran to its end.
std::string ChannelStatistics(const ChannelState& channel, double ms);

void PrintStatistics(std::vector<std::unique_ptr<ChannelState>>& channels,
                     std::chrono::steady_clock::time_point started, std::FILE* out);

}  // namespace mokta
