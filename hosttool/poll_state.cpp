// What a poll keeps of each gate while it runs.
#include "poll_state.h"

#include <algorithm>

namespace mokta {

void GateState::Record(const Outcome& outcome, double turnaround) {
  // The IFG pseudo-gate makes no traffic: it is no transaction.
  if (!gate.IsIfg()) {
    ++counters.transactions;
    counters.latencyMs.push_back(outcome.latencyMs);
  }
  if (turnaround >= 0) {
    counters.turnaroundMs.push_back(turnaround);
  }
  lastResult = outcome.result;
  lastLatency = outcome.latencyMs;
  lastMessage = outcome.message;
  if (outcome.result == 0) {
    values = outcome.values;
    valid = true;
  } else {
    ++counters.failures;
    worstExit = std::max(worstExit, ExitCodeOf(outcome));
  }
}

}  // namespace mokta
