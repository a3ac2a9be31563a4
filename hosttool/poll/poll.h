// poll: reads a set of gates on one or more channels, round after round, one
// thread per channel (a channel's requests never overlap), with a live table
// or a stream of rows, and statistics at the end.
#pragma once

#include <atomic>
#include <optional>

#include "core/driver_loader.h"
#include "core/output.h"
#include "poll/poll_config.h"

namespace mokta {

class WireTrace;

// How a poll shows its transactions: a live table, a stream of lines or rows
// in the format, or (quiet) each transaction's values on a line of their own,
// failures on standard error and no statistics.
enum class PollView { kLive, kStream, kQuiet };

// Whether --live (or --no-live, or neither: live unset) fits the format:
// the live table is for people, so --live beside --format csv or json would
// contradict it. False and a message on standard error.
bool LiveFits(OutputFormat format, std::optional<bool> live);

// Runs the configuration until its rounds are done or stop is set; returns
// the exit code.
int RunPoll(const DriverLibrary& driver, const PollConfig& config, OutputFormat format,
            PollView view, WireTrace* trace, const std::atomic<bool>& stop);

}  // namespace mokta
