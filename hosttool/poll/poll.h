// poll: reads a set of gates on one or more channels, round after round, one
// thread per channel (a channel's requests never overlap), with a live table
// or a stream of rows, and statistics at the end.
#pragma once

#include <atomic>

#include "core/driver_loader.h"
#include "core/output.h"
#include "poll/poll_config.h"

namespace mokta {

class WireTrace;

// How a poll shows its transactions: a live table, a stream of lines or rows
// in the format, or (quiet) each transaction's values on a line of their own,
// failures on standard error and no statistics.
enum class PollView { kLive, kStream, kQuiet };

// Runs the configuration until its rounds are done or stop is set; returns
// the exit code.
int RunPoll(const DriverLibrary& driver, const PollConfig& config, OutputFormat format,
            PollView view, WireTrace* trace, const std::atomic<bool>& stop);

}  // namespace mokta
