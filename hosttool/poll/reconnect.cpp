// The back-off of a lost poll port and the wait between rounds that reopens
// it; see reconnect.h.
#include "poll/reconnect.h"

#include <algorithm>
#include <thread>

namespace mokta {

// A port already lost keeps its count and its next attempt, so a loss that several requests find
// is counted once; clearing lossShown_ lets the first failed attempt after this loss report in
// full.
void ReconnectSchedule::PortLost(SteadyTime now) {
  if (lost_) {
    return;
  }
  ++losses_;
  Lose(now);
  lossShown_ = false;
}

// No loss is counted, and lossShown_ is set at once because the cold start already told the user,
// so even the first attempt calls Reopen with repeat true.
void ReconnectSchedule::MissingAtStart(SteadyTime now) {
  missingAtStart_ = true;
  Lose(now);
  lossShown_ = true;
}

void ReconnectSchedule::Lose(SteadyTime now) {
  lost_ = true;
  delay_ = kFirstReopenDelay;
  nextAttempt_ = now + delay_;
}

void ReconnectSchedule::AttemptFailed(SteadyTime now) {
  ++failedAttempts_;
  lossShown_ = true;
  // Each failure doubles the wait up to the cap: attempts fall 1, 2, 4, 8 and 16 s apart, then
  // every 30 s, since 16 times 2 is 32 and is cut to 30.
  delay_ = std::min(delay_ * kReopenDelayFactor, kLongestReopenDelay);
  nextAttempt_ = now + delay_;
}

// nextAttempt_ is left as it was; Due and RetryIn ignore it while the port is up.
void ReconnectSchedule::Reopened() {
  ++reopens_;
  lost_ = false;
  lossShown_ = false;
  delay_ = kFirstReopenDelay;
}

std::chrono::milliseconds ReconnectSchedule::RetryIn(SteadyTime now) const {
  if (!lost_ || now >= nextAttempt_) {
    return std::chrono::milliseconds(0);
  }
  // Rounded up, so a remainder of 0.4 ms reads as 1 ms and is never 0 before the attempt is due.
  return std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - now);
}

std::string DescribeBackOff() {
  const auto seconds = [](std::chrono::milliseconds delay) {
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(delay).count()) + " s";
  };
  std::string text = "after";
  auto delay = kFirstReopenDelay;
  // At most three delays are shown, and none from the cap on: 1000, 2000 and 4000 ms give "after 1
  // s, 2 s, 4 s".
  for (int shown = 0; shown < 3 && delay < kLongestReopenDelay; ++shown) {
    text += (shown == 0 ? " " : ", ") + seconds(delay);
    delay *= kReopenDelayFactor;
  }
  return text + " ... every " + seconds(kLongestReopenDelay) + " at most";
}

std::string DescribeReconnects(const ReconnectSchedule& schedule) {
  std::string text = "reconnects: lost " + std::to_string(schedule.Losses()) + ", reopened " +
                     std::to_string(schedule.Reopens()) + ", failed attempts " +
                     std::to_string(schedule.FailedAttempts());
  if (schedule.MissingAtFirst()) {
    text += "; missing at the start";
  }
  if (schedule.Lost()) {
    text += "; still lost";
  }
  return text;
}

std::string RetryInText(std::chrono::milliseconds retryIn) {
  return "retry in " + std::to_string(std::chrono::ceil<std::chrono::seconds>(retryIn).count()) +
         " s";
}

std::string LostState(const ReconnectSchedule& schedule, SteadyTime now) {
  return "port lost, " + RetryInText(schedule.RetryIn(now));
}

namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::steady_clock::duration duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

TimeSource& RealTime() {
  static SteadyTimeSource time;
  return time;
}

Reconnector::Reconnector(ReconnectSchedule& schedule, std::mutex& mutex, TimeSource& time,
                         ReconnectPort& port)
    : schedule_(schedule), mutex_(mutex), time_(time), port_(port) {}

// The schedule is read and changed only under the mutex, but Reopen and StillLost run with it
// released, so threads reading the schedule do not wait on an attempt to open the port.
void Reconnector::Step() {
  bool repeat = false;
  {
    const std::scoped_lock lock(mutex_);
    if (!schedule_.Lost() && port_.Lost()) {
      schedule_.PortLost(time_.Now());
    }
    if (!schedule_.Due(time_.Now())) {
      return;
    }
    // Read under the lock before it is released, so that Reopen knows whether this loss was shown
    // already.
    repeat = schedule_.LossShown();
  }
  std::string problem;
  const bool reopened = port_.Reopen(&problem, repeat);
  std::chrono::milliseconds retryIn{0};
  {
    const std::scoped_lock lock(mutex_);
    if (reopened) {
      schedule_.Reopened();
      return;
    }
    const SteadyTime now = time_.Now();
    schedule_.AttemptFailed(now);
    retryIn = schedule_.RetryIn(now);
  }
  // Reached only after a failed attempt; retryIn is the new, longer delay, taken under the lock
  // with the same now as AttemptFailed.
  port_.StillLost(problem, retryIn);
}

bool Reconnector::BeforeRound() {
  Step();
  const std::scoped_lock lock(mutex_);
  return !schedule_.Lost();
}

void Reconnector::WaitUntil(SteadyTime deadline, const std::atomic<bool>& stop,
                            const std::function<void()>& idle) {
  for (;;) {
    if (stop) {
      return;
    }
    Step();
    if (idle) {
      idle();
    }
    const SteadyTime now = time_.Now();
    // Looked at again after Step and idle, which may take long, so a stop set meanwhile returns
    // without a further sleep.
    if (stop || now >= deadline) {
      return;
    }
    // The sleep is no longer than kStopLook, the time left to deadline and, while lost, the time
    // to the next attempt, so an attempt that falls due is made on the next pass.
    auto sleep = std::min<std::chrono::steady_clock::duration>(kStopLook, deadline - now);
    {
      const std::scoped_lock lock(mutex_);
      if (schedule_.Lost()) {
        sleep = std::min(sleep, schedule_.NextAttempt() - now);
      }
    }
    time_.Sleep(sleep);
  }
}

}  // namespace mokta
