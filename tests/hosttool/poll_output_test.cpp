// What a poll makes of its channels' states: how each read of a gate
// counts, from states the test fills in as the channel threads would. No
// driver, no port.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/exit_codes.h"
#include "lorvant/records.h"
#include "poll/poll_state.h"
#include "poll/reconnect.h"

namespace mokta {
namespace {

Gate MakeGate(const std::string& address, int count = 0) {
  Gate gate;
  gate.address = address;
  gate.count = count;
  gate.parsed.bitNumber = -1;
  if (address == "IFG") {
    gate.parsed.format = LORVANT_FORMAT_IFG;
  }
  return gate;
}

// What can happen to a gate in a round, or between rounds.
enum class Event {
  kAnswered,     // a read that gave the value 777
  kNoReply,      // a read the instrument did not answer
  kFoundLost,    // the read whose call found the port gone
  kLostInRound,  // a read after it in the same round: answered without a call
  kMissedRound,  // a round the lost port kept from the line
  kReopenFailed  // the row of a failed attempt to reopen the port
};

void Apply(GateState& gate, Event event) {
  Outcome outcome;
  switch (event) {
    case Event::kAnswered:
      outcome.latencyMs = 28.5;
      outcome.values = {777};
      gate.Record(outcome, 16.2);
      return;
    case Event::kNoReply:
      outcome.result = kResultNoReply;
      outcome.latencyMs = 210;
      outcome.values = {0};
      gate.Record(outcome, -1);
      return;
    case Event::kFoundLost:
    case Event::kLostInRound:
      outcome.result = kResultPortLost;
      outcome.latencyMs = event == Event::kFoundLost ? 31 : -1;
      outcome.values = {0};
      outcome.message = "port lost: port /dev/ttyUSB0 does not exist";
      gate.Record(outcome, -1);
      return;
    case Event::kMissedRound:
      gate.MissRound();
      return;
    case Event::kReopenFailed:
      outcome.result = kResultPortLost;
      outcome.latencyMs = -1;
      outcome.message = "port lost: port /dev/ttyUSB0 does not exist; retry in 2 s";
      gate.ShowLost(outcome);
      return;
  }
}

struct CountCase {
  const char* name;
  const char* address;
  std::vector<Event> events;
  uint64_t transactions;
  uint64_t failures;
  std::size_t latencies;
  int exitCode;
};

class GateCountTest : public ::testing::TestWithParam<CountCase> {};

// Every round a gate was due is a transaction, and one that gave it nothing
// (the port gone) a failure, though no call was made; a failed reopen's
// row tells, but counts nothing: its rounds do.
TEST_P(GateCountTest, EveryDueRoundCountsAndOnlyCallsHaveLatencies) {
  const CountCase& c = GetParam();
  GateState gate;
  gate.gate = MakeGate(c.address);
  gate.values = {0};
  for (const Event event : c.events) {
    Apply(gate, event);
  }
  EXPECT_EQ(gate.counters.transactions, c.transactions);
  EXPECT_EQ(gate.counters.failures, c.failures);
  EXPECT_EQ(gate.counters.latencyMs.size(), c.latencies);
  EXPECT_EQ(gate.worstExit, c.exitCode);
  if (gate.valid) {
    EXPECT_EQ(gate.values, std::vector<uint16_t>{777}) << "the last good value stays";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, GateCountTest,
    ::testing::Values(
        CountCase{"Answered", "01005", {Event::kAnswered}, 1, 0, 1, kExitOk},
        CountCase{"NoReply", "01005", {Event::kNoReply}, 1, 1, 1, kExitNoReply},
        CountCase{"TheCallThatFoundTheLoss", "01005", {Event::kFoundLost}, 1, 1, 1, kExitPort},
        CountCase{"ALaterGateOfThatRound", "01005", {Event::kLostInRound}, 1, 1, 0, kExitPort},
        CountCase{"ARoundWithoutThePort", "01005", {Event::kMissedRound}, 1, 1, 0, kExitPort},
        CountCase{"AFailedReopensRow", "01005", {Event::kReopenFailed}, 0, 0, 0, kExitPort},
        CountCase{"ALossAndTheReturn",
                  "01005",
                  {Event::kAnswered, Event::kLostInRound, Event::kReopenFailed, Event::kMissedRound,
                   Event::kMissedRound, Event::kAnswered},
                  5,
                  3,
                  2,
                  kExitPort},
        CountCase{"NeverOpened",
                  "01005",
                  {Event::kReopenFailed, Event::kMissedRound, Event::kMissedRound,
                   Event::kReopenFailed, Event::kMissedRound},
                  3,
                  3,
                  0,
                  kExitPort},
        CountCase{"TheGapIsNoTransaction",
                  "IFG",
                  {Event::kAnswered, Event::kLostInRound, Event::kMissedRound},
                  0,
                  0,
                  0,
                  kExitPort}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace mokta
