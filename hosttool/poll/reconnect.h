// A poll channel whose port went away (an adapter unplugged, the simulator
// restarted) or was missing at the start: the back-off between attempts to
// open it again, the counts of losses and reopens, and the wait between
// rounds that makes the attempts as they fall due. The clock and the sleep
// come from a TimeSource and the port from a ReconnectPort, so the schedule
// is checked without a driver and without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace mokta {

// The back-off: the first attempt 1 s after the port was found lost, then
// each wait twice the one before, never more than 30 s. A successful reopen
// starts the next loss at the first delay again.
constexpr std::chrono::milliseconds kFirstReopenDelay{1000};
constexpr std::chrono::milliseconds kLongestReopenDelay{30000};
constexpr int kReopenDelayFactor = 2;
// The back-off for people: "after 1 s, 2 s, 4 s ... every 30 s at most".
std::string DescribeBackOff();

// How long a wait sleeps at most before it looks at the stop flag again.
constexpr std::chrono::milliseconds kStopLook{50};

using SteadyTime = std::chrono::steady_clock::time_point;

// The state of one channel's port: up or lost, when the next attempt to
// reopen it is due, and the counts the statistics show. No clock of its own:
// every call is given the time.
class ReconnectSchedule {
 public:
  // The port was found gone: lost, the first attempt kFirstReopenDelay from
  // now. Counts a loss (a port already lost is left as it is).
  void PortLost(SteadyTime now);
  // The port did not open at the start: lost, attempts as after a loss, but
  // no loss is counted (the channel never had its port).
  void MissingAtStart(SteadyTime now);
  // An attempt failed: the next one after the next, longer delay.
  void AttemptFailed(SteadyTime now);
  // An attempt opened the port: up again, the delay back at its first value.
  void Reopened();
  // Whether the user has been shown this loss already: an attempt failed
  // since the port was found lost, or the port was missing at the start
  // (its cold start said so). The next attempts only repeat it.
  [[nodiscard]] bool LossShown() const { return lossShown_; }

  [[nodiscard]] bool Lost() const { return lost_; }
  // Whether the port is lost and its next attempt is due.
  [[nodiscard]] bool Due(SteadyTime now) const { return lost_ && now >= nextAttempt_; }
  [[nodiscard]] SteadyTime NextAttempt() const { return nextAttempt_; }
  // The time until the next attempt, 0 once it is due.
  [[nodiscard]] std::chrono::milliseconds RetryIn(SteadyTime now) const;
  // The delay that led to the next attempt.
  [[nodiscard]] std::chrono::milliseconds Delay() const { return delay_; }

  [[nodiscard]] uint64_t Losses() const { return losses_; }
  [[nodiscard]] uint64_t Reopens() const { return reopens_; }
  [[nodiscard]] uint64_t FailedAttempts() const { return failedAttempts_; }
  // Whether the port has ever been lost or missing (the figures are worth
  // showing), and whether it was missing at the start.
  [[nodiscard]] bool EverLost() const { return losses_ > 0 || missingAtStart_; }
  [[nodiscard]] bool MissingAtFirst() const { return missingAtStart_; }

 private:
  void Lose(SteadyTime now);

  bool lost_ = false;
  bool lossShown_ = false;
  bool missingAtStart_ = false;
  SteadyTime nextAttempt_{};
  std::chrono::milliseconds delay_ = kFirstReopenDelay;
  uint64_t losses_ = 0;
  uint64_t reopens_ = 0;
  uint64_t failedAttempts_ = 0;
};

// The counts for people, a line of the statistics and of the live table:
// "reconnects: lost 1, reopened 1, failed attempts 3", with "; missing at
// the start" when the port did not open at first and "; still lost"
// while it is lost.
std::string DescribeReconnects(const ReconnectSchedule& schedule);

// "retry in 4 s", the seconds rounded up.
std::string RetryInText(std::chrono::milliseconds retryIn);

// "port lost, retry in 4 s": the state of a lost port's gates in the live
// table, the seconds rounded up.
std::string LostState(const ReconnectSchedule& schedule, SteadyTime now);

// The clock and the sleep a reconnecting channel uses: the real ones, or a
// test's.
class TimeSource {
 public:
  TimeSource() = default;
  virtual ~TimeSource() = default;
  TimeSource(const TimeSource&) = delete;
  TimeSource& operator=(const TimeSource&) = delete;
  TimeSource(TimeSource&&) = delete;
  TimeSource& operator=(TimeSource&&) = delete;

  virtual SteadyTime Now() = 0;
  virtual void Sleep(std::chrono::steady_clock::duration duration) = 0;
};

// The steady clock and std::this_thread::sleep_for.
TimeSource& RealTime();

// What a Reconnector needs of the channel whose port it looks after. Called
// on the channel's thread, without the schedule's mutex held.
class ReconnectPort {
 public:
  ReconnectPort() = default;
  virtual ~ReconnectPort() = default;
  ReconnectPort(const ReconnectPort&) = delete;
  ReconnectPort& operator=(const ReconnectPort&) = delete;
  ReconnectPort(ReconnectPort&&) = delete;
  ReconnectPort& operator=(ReconnectPort&&) = delete;

  // Whether a request found the port gone since it last opened.
  [[nodiscard]] virtual bool Lost() const = 0;
  // One attempt to open the port again; on failure false, and problem says
  // why. repeat: the loss was shown already (an attempt failed before, or
  // the port was missing at the start), so what this attempt's failure
  // would say again is kept back from the user.
  virtual bool Reopen(std::string* problem, bool repeat) = 0;
  // The port is still lost after an attempt (or was missing at the start):
  // what the poll shows of it, with the time until the next attempt.
  virtual void StillLost(const std::string& problem, std::chrono::milliseconds retryIn) = 0;
};

// Drives one channel's schedule: notes a loss the channel's requests found,
// makes the attempts that fall due, and waits between rounds. The schedule
// is read by other threads under mutex, so every change is made under it.
class Reconnector {
 public:
  Reconnector(ReconnectSchedule& schedule, std::mutex& mutex, TimeSource& time,
              ReconnectPort& port);

  // Before a round: notes a loss the last round found, and makes an
  // attempt when one is due. True when the port is up and the round can
  // make its requests.
  bool BeforeRound();
  // Waits until deadline (the next round) or until stop is set, at once
  // then; a lost port is reopened meanwhile as the schedule says. idle,
  // unless empty, runs every kStopLook at most while it waits.
  void WaitUntil(SteadyTime deadline, const std::atomic<bool>& stop,
                 const std::function<void()>& idle = {});

 private:
  // Notes a loss the channel found; makes an attempt when one is due.
  void Step();

  ReconnectSchedule& schedule_;
  std::mutex& mutex_;
  TimeSource& time_;
  ReconnectPort& port_;
};

}  // namespace mokta
