// The live table of a poll: every gate's last value and state, redrawn in
// place.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "poll/poll_config.h"
#include "poll/poll_state.h"

namespace mokta {

// What the live table shows at now, elapsed into the poll: a heading, a row
// per gate, and the reconnect counts of each channel that lost its port.
// ended: the poll is over, so a lost port waits for no further attempt,
// and the counts are left to the statistics, which follow.
void WriteLive(const std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
               std::chrono::steady_clock::duration elapsed,
               std::chrono::steady_clock::time_point now, bool ended, std::FILE* out);

// Clears the terminal and writes the live table on it.
void DrawLive(const std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
              std::chrono::steady_clock::time_point started, bool ended);

}  // namespace mokta
