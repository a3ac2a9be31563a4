// What a poll keeps of each channel and gate while it runs: written by the
// channel's thread, read by the live table and the statistics under the
// channel's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/exit_codes.h"
#include "core/stats.h"
#include "poll/poll_config.h"
#include "poll/read_plan.h"
#include "poll/reconnect.h"
#include "poll/sparkline.h"

namespace mokta {

struct GateState {
  Gate gate;
  std::vector<uint16_t> values;
  bool valid = false;  // a read has succeeded
  int32_t lastResult = -1;
  std::string lastMessage;
  double lastLatency = 0;
  int worstExit = kExitOk;
  Counters counters;
  // The latest values for the live table's sparkline: a single gate's value,
  // a block's first; nothing for a transaction that failed.
  RecentValues recent;

  // Keeps the outcome of the gate's read in a round: its figures, and its
  // values when it succeeded. turnaround is negative when none was
  // measured. A read the port's loss answered without a call (negative
  // latency) is a failed transaction all the same: the round was due and
  // gave the gate nothing. IFG makes no traffic and is no transaction.
  // Called under the channel's mutex.
  void Record(const Outcome& outcome, double turnaround);
  // A round that could not read the gate, as its port was lost: a failed
  // transaction with no call and no row. Called under the channel's mutex.
  void MissRound();
  // What a failed attempt to reopen the lost port says of the gate (its
  // row, with the time to the next attempt): its state and message, and
  // the port's exit code. No transaction: the rounds count those. Called
  // under the channel's mutex.
  void ShowLost(const Outcome& outcome);
};

struct ChannelState {
  PollChannel plan;
  std::unique_ptr<HostChannel> channel;
  std::vector<GateState> gates;
  // The requests a round makes for the gates; used by the channel's thread
  // only.
  ReadPlan readPlan;
  // Requests made on the line (IFG makes none): in all, in the round under
  // way, and in the last round that ran to its end (none before the first;
  // a round stopped half-way by Ctrl-C leaves it as it was); rounds begun.
  uint64_t requests = 0;
  uint64_t roundRequests = 0;
  std::optional<uint64_t> fullRoundRequests;
  long rounds = 0;
  std::mutex mutex;
  bool done = false;
  // The port: up or lost, when it is next tried, how often it was lost and
  // reopened. Changed by the channel's thread under mutex.
  ReconnectSchedule connection;
};

}  // namespace mokta
