// What a poll keeps of each gate while it runs.
#include "poll/poll_state.h"

#include <algorithm>
#include <optional>

namespace mokta {

void GateState::Record(const Outcome& outcome, double turnaround) {
  // The IFG pseudo-gate makes no traffic, nor does a gate whose port is
  // lost: neither is a transaction.
  const bool called = outcome.latencyMs >= 0;
  if (!gate.IsIfg() && called) {
    ++counters.transactions;
    counters.latencyMs.push_back(outcome.latencyMs);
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
    if (called) {
      ++counters.failures;
    }
    worstExit = std::max(worstExit, ExitCodeOf(outcome));
  }
}

}  // namespace mokta
