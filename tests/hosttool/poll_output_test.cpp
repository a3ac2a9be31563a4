// What a poll makes of its channels' states: how each read of a gate
// counts, the statistics at the end, and the live table, from states the
// test fills in as the channel threads would. No driver, no port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/exit_codes.h"
#include "lorvant/records.h"
#include "poll/poll_live.h"
#include "poll/poll_state.h"
#include "poll/poll_statistics.h"
#include "poll/reconnect.h"

namespace mokta {
namespace {

using std::chrono::seconds;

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

// Text a writer puts into a file.
std::string Written(const std::function<void(std::FILE*)>& write) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return "";
  }
  write(file);
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text.push_back(static_cast<char>(c));
  }
  std::fclose(file);
  return text;
}

// One channel on /dev/ttyUSB0 with a block of four, a single value and
// IFG, as a poll of them keeps it. Public: the cases of a table fill it in.
class PollOutputTest : public ::testing::Test {
 public:
  PollOutputTest() {
    auto channel = std::make_unique<ChannelState>();
    channel->plan.line.port = "/dev/ttyUSB0";
    for (const Gate& gate : {MakeGate("01000", 4), MakeGate("01005"), MakeGate("IFG")}) {
      GateState state;
      state.gate = gate;
      state.values.assign(static_cast<std::size_t>(gate.Words()), 0);
      channel->gates.push_back(state);
    }
    channels.push_back(std::move(channel));
  }

  ChannelState& Channel() { return *channels.front(); }
  void ForEachGate(Event event) {
    for (GateState& gate : Channel().gates) {
      Apply(gate, event);
    }
  }
  // A round of the poll: it begins, and then reads or misses its gates.
  void Round(Event event, uint64_t requests) {
    ++Channel().rounds;
    Channel().roundRequests = requests;
    Channel().requests += requests;
    ForEachGate(event);
  }
  std::string Live(bool ended) const {
    return Written(
        [&](std::FILE* out) { WriteLive(channels, config, seconds(5), now, ended, out); });
  }
  // The live table's row of a gate.
  static std::string LiveRow(const std::string& screen, const std::string& label) {
    const std::string start = "/dev/ttyUSB0  " + label + " ";
    const std::size_t at = screen.find(start);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no row " << label << " in\n" << screen;
      return "";
    }
    return screen.substr(at, screen.find('\n', at) - at);
  }

  std::vector<std::unique_ptr<ChannelState>> channels;
  PollConfig config;
  SteadyTime now{seconds(1000)};
};

struct StatisticsCase {
  const char* name;
  std::function<void(PollOutputTest&)> poll;
  std::vector<std::string> lines;
};

class PollStatisticsTest : public PollOutputTest,
                           public ::testing::WithParamInterface<StatisticsCase> {};

TEST_P(PollStatisticsTest, SayWhatTheRoundsGave) {
  GetParam().poll(*this);
  const std::string text = ChannelStatistics(Channel(), 1234);
  EXPECT_NE(text.find("\n--- /dev/ttyUSB0 poll statistics ---\n"), std::string::npos) << text;
  for (const std::string& line : GetParam().lines) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polls, PollStatisticsTest,
    ::testing::Values(
        // A port that never opened failed every round of every gate: no
        // monitor may read it as healthy.
        StatisticsCase{"NeverOpened",
                       [](PollOutputTest& poll) {
                         poll.Channel().connection.MissingAtStart(poll.now);
                         poll.ForEachGate(Event::kReopenFailed);
                         for (int r = 0; r < 3; ++r) {
                           poll.Round(Event::kMissedRound, 0);
                           poll.Channel().fullRoundRequests = 0;
                         }
                       },
                       {"6 transactions, 0 ok, 6 failed, 100.0% failure, time 1234 ms",
                        "requests: 0 in the last round for 3 gates, 0 in 3 rounds (read plan off)",
                        "reconnects: lost 0, reopened 0, failed attempts 0; missing at the start; "
                        "still lost"}},
        // Ctrl-C in the middle of a round: the requests a round takes are
        // those of the last one that ran to its end.
        StatisticsCase{
            "StoppedInTheMiddleOfARound",
            [](PollOutputTest& poll) {
              poll.Round(Event::kAnswered, 3);
              poll.Channel().fullRoundRequests = 3;
              poll.Round(Event::kAnswered, 1);
            },
            {"4 transactions, 4 ok, 0 failed, 0.0% failure, time 1234 ms",
             "requests: 3 in the last round for 3 gates, 4 in 2 rounds (read plan off)"}},
        StatisticsCase{"StoppedInTheFirstRound",
                       [](PollOutputTest& poll) { poll.Round(Event::kAnswered, 1); },
                       {"requests: no round finished for 3 gates, 1 in 1 rounds (read plan off)"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PollOutputTest, TheLiveTableNamesABlockAsEveryOtherOutputDoes) {
  Round(Event::kAnswered, 2);
  const std::string screen = Live(false);
  EXPECT_NE(LiveRow(screen, "01000:4"), "");
  EXPECT_NE(LiveRow(screen, "01005"), "");
}

// The port is lost: every gate fails its rounds, the table says when the
// next attempt comes, and tells the reconnects once. When the poll has
// ended no attempt comes, and the statistics that follow tell the
// reconnects.
TEST_F(PollOutputTest, ALostPortFailsEveryGateAndItsNextAttemptIsTheOneShown) {
  Round(Event::kAnswered, 2);
  ++Channel().rounds;
  Apply(Channel().gates[0], Event::kFoundLost);
  Apply(Channel().gates[1], Event::kLostInRound);
  Apply(Channel().gates[2], Event::kLostInRound);
  Channel().connection.PortLost(now);
  now += seconds(1);
  Channel().connection.AttemptFailed(now);
  ForEachGate(Event::kReopenFailed);
  Round(Event::kMissedRound, 0);

  const std::string running = Live(false);
  for (const std::string label : {"01000:4", "01005"}) {
    EXPECT_THAT(LiveRow(running, label),
                ::testing::ContainsRegex("  port lost, retry in 2 s +1 +2 "));
  }
  const std::string reconnects = "reconnects: lost 1, reopened 0, failed attempts 1; still lost";
  EXPECT_NE(running.find("\n/dev/ttyUSB0: " + reconnects + "\n"), std::string::npos) << running;
  EXPECT_EQ(running.find(reconnects), running.rfind(reconnects)) << running;

  const std::string ended = Live(true);
  EXPECT_EQ(ended.find("retry"), std::string::npos) << ended;
  EXPECT_EQ(ended.find("reconnects"), std::string::npos) << ended;
  EXPECT_THAT(LiveRow(ended, "01005"), ::testing::ContainsRegex("  port lost +1 +2 "));
}

}  // namespace
}  // namespace mokta
