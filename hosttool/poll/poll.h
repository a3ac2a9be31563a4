// poll: reads a set of gates on one or more channels, round after round, one
// thread per channel (a channel's requests never overlap), with a live table
// or a stream of rows, and statistics at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "core/driver_loader.h"
#include "core/output.h"
#include "poll/poll_config.h"

namespace mokta {

class WireTrace;
struct ChannelState;
struct Outcome;

// How a poll shows its transactions: a live table, a stream of lines or rows
// in the format, (quiet) each transaction's values on a line of their own,
// failures on standard error and no statistics, or (silent) nothing but the
// statistics at the end, on standard error: a listener has the values.
enum class PollView { kLive, kStream, kQuiet, kSilent };

// A channel's port as a listener is told of it: open, found gone (or
// missing at the start), or gone after an attempt to open it again failed.
enum class PortStatus { kOk, kLost, kReconnecting };

// What a poll tells, as it goes, besides its own output: the gateway
// publishes from it and makes its writes through it. Started is called on
// the poll's thread before any channel's thread runs, the others on the
// channel's own thread, so that a listener's requests never meet the
// poll's on a line.
class PollListener {
 public:
  PollListener() = default;
  virtual ~PollListener() = default;
  PollListener(const PollListener&) = delete;
  PollListener& operator=(const PollListener&) = delete;
  PollListener(PollListener&&) = delete;
  PollListener& operator=(PollListener&&) = delete;

  // The channels, set up and about to be polled; they live until RunPoll
  // returns.
  virtual void Started(std::vector<std::unique_ptr<ChannelState>>& channels) = 0;
  // Every channel's thread has ended (its port closed); the channels live
  // until this returns.
  virtual void Stopped(std::vector<std::unique_ptr<ChannelState>>& channels) = 0;
  // A gate's outcome: its part of a request of a round, or the row of a
  // port that is lost.
  virtual void GateDone(ChannelState& channel, std::size_t gate, const Outcome& outcome) = 0;
  // The channel's port, at the start and whenever it may have changed (a
  // listener keeps what it last heard to tell a change).
  virtual void PortChanged(ChannelState& channel, PortStatus status) = 0;
  // Between two requests, and every few tens of milliseconds while the
  // channel waits for its next round: the listener's own requests.
  virtual void Between(ChannelState& channel) = 0;
};

// Whether --live (or --no-live, or neither: live unset) fits the format:
// the live table is for people, so --live beside --format csv or json would
// contradict it. False and a message on standard error.
bool LiveFits(OutputFormat format, std::optional<bool> live);

// Runs the configuration until its rounds are done or stop is set; returns
// the exit code. listener, unless null, is told of every outcome.
int RunPoll(const DriverLibrary& driver, const PollConfig& config, OutputFormat format,
            PollView view, WireTrace* trace, const std::atomic<bool>& stop,
            PollListener* listener = nullptr);

}  // namespace mokta
