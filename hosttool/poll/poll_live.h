// The live table of a poll: every gate's last value and state, redrawn in
// place.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "poll/poll_config.h"
#include "poll/poll_state.h"

namespace mokta {

void DrawLive(std::vector<std::unique_ptr<ChannelState>>& channels, const PollConfig& config,
              std::chrono::steady_clock::time_point started);

}  // namespace mokta
