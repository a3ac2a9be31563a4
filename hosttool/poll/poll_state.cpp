// What a poll keeps of each gate while it runs.
#include "poll/poll_state.h"

#include <algorithm>
#include <optional>

namespace mokta {

// A read on a lost port still counts as a failed transaction, but its latency is neither recorded
// nor shown. lastLatency keeps the previous call's figure. The values are replaced only on
// success, so the table keeps showing the last good read after a failure. worstExit only ever
// rises.
void GateState::Record(const Outcome& outcome, double turnaround) {
  const bool called = outcome.latencyMs >= 0;
  if (!gate.IsIfg()) {
    ++counters.transactions;
    if (outcome.result != 0) {
      ++counters.failures;
    }
    if (called) {
      counters.latencyMs.push_back(outcome.latencyMs);
    }
  }
  if (turnaround >= 0) {
    counters.turnaroundMs.push_back(turnaround);
  }
  lastResult = outcome.result;
  if (called) {
    lastLatency = outcome.latencyMs;
  }
  lastMessage = outcome.message;
  recent.Add(outcome.result == 0 && !outcome.values.empty()
                 ? std::optional<uint16_t>(outcome.values.front())
                 : std::nullopt);
  if (outcome.result == 0) {
    values = outcome.values;
    valid = true;
  } else {
    worstExit = std::max(worstExit, ExitCodeOf(outcome));
  }
}

// The last result, message and values are left alone; only the counters, the sparkline and the
// port's exit code change.
void GateState::MissRound() {
  if (!gate.IsIfg()) {
    ++counters.transactions;
    ++counters.failures;
  }
  recent.Add(std::nullopt);
  worstExit = std::max(worstExit, static_cast<int>(kExitPort));
}

// Touches neither counters nor sparkline, so a reopen attempt never counts as a round.
void GateState::ShowLost(const Outcome& outcome) {
  lastResult = outcome.result;
  lastMessage = outcome.message;
  worstExit = std::max(worstExit, ExitCodeOf(outcome));
}

}  // namespace mokta
