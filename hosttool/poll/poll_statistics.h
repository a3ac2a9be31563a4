// The figures a poll prints at its end, channel by channel.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "poll/poll_state.h"

namespace mokta {

void PrintStatistics(std::vector<std::unique_ptr<ChannelState>>& channels,
                     std::chrono::steady_clock::time_point started, std::FILE* out);

}  // namespace mokta
