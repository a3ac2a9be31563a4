// The back-off of a lost poll port, on a clock the test moves: when the
// attempts to reopen it are made, what a success and a stop do, and what
// the channel is told; and how a gate on a lost port is counted and shown.
// No driver, no port, no sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/exit_codes.h"
#include "poll/poll_rows.h"
#include "poll/poll_state.h"
#include "poll/reconnect.h"

namespace mokta {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Time that moves only when the code under test sleeps.
class FakeTime final : public TimeSource {
 public:
  SteadyTime Now() override { return now; }
  void Sleep(std::chrono::steady_clock::duration duration) override {
    EXPECT_GT(duration.count(), 0) << "a sleep of nothing would spin";
    EXPECT_LE(duration, kStopLook) << "a sleep longer than the stop look";
    now += duration;
    if (onSleep) {
      onSleep();
    }
  }

  SteadyTime now{seconds(1000)};
  std::function<void()> onSleep;
};

// A port whose attempts fail until a given attempt; it records when each
// was made, and what the poll was told.
class FakePort final : public ReconnectPort {
 public:
  explicit FakePort(FakeTime& time) : time_(time) {}

  [[nodiscard]] bool Lost() const override { return lost; }
  bool Reopen(std::string* problem, bool repeat) override {
    attempts.push_back(time_.now);
    repeats.push_back(repeat);
    if (static_cast<int>(attempts.size()) >= opensOnAttempt && opensOnAttempt > 0) {
      lost = false;
      return true;
    }
    *problem = "port /dev/ttyUSB0 does not exist";
    return false;
  }
  void StillLost(const std::string& problem, milliseconds retryIn) override {
    told.push_back(problem + ", retry in " + std::to_string(retryIn.count()) + " ms");
  }

  bool lost = false;
  int opensOnAttempt = 0;  // 0: never
  std::vector<SteadyTime> attempts;
  std::vector<bool> repeats;  // of each attempt: whether the loss was shown already
  std::vector<std::string> told;

 private:
  FakeTime& time_;
};

class ReconnectorTest : public ::testing::Test {
 protected:
  // Seconds since the start of the test, of each attempt.
  std::vector<double> AttemptSeconds() const {
    std::vector<double> times;
    for (const SteadyTime at : port.attempts) {
      times.push_back(std::chrono::duration<double>(at - start).count());
    }
    return times;
  }

  FakeTime time;
  FakePort port{time};
  ReconnectSchedule schedule;
  std::mutex mutex;
  Reconnector reconnector{schedule, mutex, time, port};
  std::atomic<bool> stop{false};
  const SteadyTime start = time.now;
};

TEST(ReconnectScheduleTest, BacksOffByDoublingUpToTheLongestDelay) {
  ReconnectSchedule schedule;
  SteadyTime now{seconds(50)};
  schedule.PortLost(now);
  ASSERT_TRUE(schedule.Lost());
  EXPECT_FALSE(schedule.Due(now));
  EXPECT_EQ(schedule.RetryIn(now), seconds(1));

  const std::vector<milliseconds> expected{seconds(1),  seconds(2),  seconds(4), seconds(8),
                                           seconds(16), seconds(30), seconds(30)};
  for (const milliseconds delay : expected) {
    EXPECT_EQ(schedule.NextAttempt() - now, delay);
    EXPECT_FALSE(schedule.Due(now + delay - milliseconds(1)));
    now += delay;
    ASSERT_TRUE(schedule.Due(now));
    schedule.AttemptFailed(now);
  }
  EXPECT_EQ(schedule.FailedAttempts(), expected.size());
  EXPECT_EQ(schedule.Losses(), 1U);

  // A loss while lost is the same loss.
  schedule.PortLost(now);
  EXPECT_EQ(schedule.Losses(), 1U);
  EXPECT_EQ(schedule.Delay(), seconds(30));

  schedule.Reopened();
  EXPECT_FALSE(schedule.Lost());
  EXPECT_FALSE(schedule.Due(now + seconds(100)));
  EXPECT_EQ(schedule.RetryIn(now), milliseconds(0));
  schedule.PortLost(now);
  EXPECT_EQ(schedule.Losses(), 2U);
  EXPECT_EQ(schedule.RetryIn(now), seconds(1)) << "a reopen starts the back-off again";
}

TEST(ReconnectScheduleTest, AMissingPortIsRetriedButNotCountedAsLost) {
  ReconnectSchedule schedule;
  const SteadyTime now{seconds(5)};
  EXPECT_FALSE(schedule.EverLost());
  schedule.MissingAtStart(now);
  EXPECT_TRUE(schedule.Lost());
  EXPECT_TRUE(schedule.EverLost());
  EXPECT_EQ(schedule.Losses(), 0U);
  EXPECT_EQ(schedule.NextAttempt(), now + kFirstReopenDelay);
  EXPECT_EQ(schedule.RetryIn(now + milliseconds(200)), milliseconds(800));
}

TEST_F(ReconnectorTest, AnUpPortIsNeverReopenedAndTheWaitEndsAtTheDeadline) {
  EXPECT_TRUE(reconnector.BeforeRound());
  reconnector.WaitUntil(start + milliseconds(500), stop);
  EXPECT_EQ(time.now, start + milliseconds(500));
  EXPECT_TRUE(port.attempts.empty());
  EXPECT_FALSE(schedule.EverLost());
}

TEST_F(ReconnectorTest, WaitsMakeTheAttemptsOnScheduleWhateverTheRoundInterval) {
  port.lost = true;  // a round found the port gone
  EXPECT_FALSE(reconnector.BeforeRound());
  EXPECT_EQ(schedule.Losses(), 1U);
  // Rounds of 200 ms for 92 s: the attempts keep to the
  // back-off, not to the rounds.
  for (int round = 1; round <= 460; ++round) {
    reconnector.WaitUntil(start + milliseconds(200) * round, stop);
    reconnector.BeforeRound();
  }
  EXPECT_EQ(AttemptSeconds(), (std::vector<double>{1, 3, 7, 15, 31, 61, 91}));
  ASSERT_EQ(port.told.size(), 7U);
  EXPECT_EQ(port.told.front(), "port /dev/ttyUSB0 does not exist, retry in 2000 ms");
  EXPECT_EQ(port.told.back(), "port /dev/ttyUSB0 does not exist, retry in 30000 ms");
  EXPECT_EQ(schedule.FailedAttempts(), 7U);
  EXPECT_TRUE(schedule.Lost());
}

TEST_F(ReconnectorTest, AReopenEndsTheLossAndTheNextLossStartsAtOneSecond) {
  port.lost = true;
  port.opensOnAttempt = 3;
  reconnector.WaitUntil(start + seconds(10), stop);
  EXPECT_EQ(AttemptSeconds(), (std::vector<double>{1, 3, 7}));
  EXPECT_TRUE(reconnector.BeforeRound());
  EXPECT_EQ(schedule.Reopens(), 1U);
  EXPECT_EQ(port.told.size(), 2U) << "a successful attempt tells nothing";

  port.lost = true;  // lost again at 10 s
  reconnector.WaitUntil(start + seconds(12), stop);
  EXPECT_EQ(AttemptSeconds(), (std::vector<double>{1, 3, 7, 11}));
  EXPECT_EQ(schedule.Losses(), 2U);
}

// The first attempt of a loss is the one whose failure tells the user; the
// attempts after a failure only repeat it, until the port is back and is
// lost anew. A port missing at the start was told by its cold start.
TEST_F(ReconnectorTest, OnlyTheFirstAttemptOfALossIsNoRepeat) {
  port.lost = true;
  port.opensOnAttempt = 4;
  reconnector.WaitUntil(start + seconds(20), stop);
  EXPECT_EQ(AttemptSeconds(), (std::vector<double>{1, 3, 7, 15}));
  EXPECT_EQ(port.repeats, (std::vector<bool>{false, true, true, true}));

  port.lost = true;  // lost again at 20 s
  port.opensOnAttempt = 6;
  reconnector.WaitUntil(start + seconds(30), stop);
  EXPECT_EQ(port.repeats, (std::vector<bool>{false, true, true, true, false, true}));
}

TEST_F(ReconnectorTest, APortMissingAtTheStartIsARepeatFromItsFirstAttempt) {
  schedule.MissingAtStart(time.now);
  port.lost = true;
  port.opensOnAttempt = 3;
  reconnector.WaitUntil(start + seconds(10), stop);
  EXPECT_EQ(AttemptSeconds(), (std::vector<double>{1, 3, 7}));
  EXPECT_EQ(port.repeats, (std::vector<bool>{true, true, true}));
}

TEST_F(ReconnectorTest, AnAttemptDueAtTheRoundIsMadeBeforeIt) {
  port.lost = true;
  EXPECT_FALSE(reconnector.BeforeRound());
  port.opensOnAttempt = 1;
  time.now += seconds(1);
  EXPECT_TRUE(reconnector.BeforeRound()) << "the round runs on the reopened port";
  EXPECT_EQ(AttemptSeconds(), (std::vector<double>{1}));
}

TEST_F(ReconnectorTest, StopEndsTheWaitAtOnceAndMakesNoAttempt) {
  port.lost = true;
  reconnector.BeforeRound();
  time.onSleep = [this] {
    if (time.now >= start + milliseconds(300)) {
      stop = true;
    }
  };
  reconnector.WaitUntil(start + seconds(60), stop);
  EXPECT_LT(time.now, start + milliseconds(300) + kStopLook);
  EXPECT_TRUE(port.attempts.empty());

  // Stopped before the wait began: no sleep at all.
  const SteadyTime stoppedAt = time.now;
  reconnector.WaitUntil(start + seconds(60), stop);
  EXPECT_EQ(time.now, stoppedAt);
}

// A gate's row while its port is lost: no call was made (negative latency),
// so it has no value and no latency; the port's exit code.
TEST(PortLostRowTest, HasNoValueNoLatencyAndExitsFour) {
  Gate gate;
  gate.address = "01003";
  gate.parsed.pno = 3;
  gate.parsed.bitNumber = -1;
  Outcome lost;
  lost.result = kResultPortLost;
  lost.latencyMs = -1;
  lost.message = "port lost: port /dev/ttyUSB0 does not exist; retry in 2 s";

  GateState state;
  state.gate = gate;
  state.values = {777};
  state.lastLatency = 28.5;
  state.Record(lost, -1);
  EXPECT_TRUE(state.counters.latencyMs.empty());
  EXPECT_EQ(state.lastLatency, 28.5) << "the last call's latency stays";
  EXPECT_EQ(state.values, std::vector<uint16_t>{777}) << "the last good value stays";
  EXPECT_EQ(state.lastResult, kResultPortLost);
  EXPECT_EQ(state.worstExit, kExitPort);

  const auto rows = StreamRows(OutputFormat::kJson, 7, "P", gate, lost, WireFigures{});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(JsonText(rows[0].value.json), "null");
  EXPECT_EQ(JsonText(rows[0].latencyMs.json), "null");
  EXPECT_EQ(JsonText(rows[0].result.json), "-2");
}

}  // namespace
}  // namespace mokta
