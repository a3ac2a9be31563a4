// Sleep and the millisecond clock, on CLOCK_MONOTONIC: neither jumps when the
// wall clock is set.

#include "clock_sleep.h"

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>  // NOLINT(modernize-deprecated-headers): clock_nanosleep is POSIX

#include <cerrno>

#include "win32_linux.h"

namespace lorvant::win32 {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;

// The kernel may wake a sleeping thread up to its timer slack late, to batch
// wake-ups: 50 us for an ordinary thread. The driver's sleeps pace the line
// (the gap, the RTS hold), so each is taken with the least slack there is,
// and the calling thread's own slack is given back after it.
constexpr unsigned long kSleepSlackNs = 1;  // 0 would mean "the default"

// Sets the calling thread's timer slack for one sleep.
class LeastSlack {
 public:
  LeastSlack() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (saved_ > 0 && static_cast<unsigned long>(saved_) != kSleepSlackNs) {
      changed_ = prctl(PR_SET_TIMERSLACK, kSleepSlackNs, 0, 0, 0) == 0;
    }
  }
  ~LeastSlack() {
    if (changed_) {
      prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
    }
  }
  LeastSlack(const LeastSlack&) = delete;
  LeastSlack& operator=(const LeastSlack&) = delete;
  LeastSlack(LeastSlack&&) = delete;
  LeastSlack& operator=(LeastSlack&&) = delete;

 private:
  int saved_;
  bool changed_ = false;
};

}  // namespace

namespace internal {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t{now.tv_sec} * kNsPerSecond) + now.tv_nsec;
}

}  // namespace internal

// Sleeps until a point on the monotonic clock, so that signals that interrupt
// the sleep neither cut it short nor stretch it.
void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();  // Win32: give up the rest of the time slice
    return;
  }
  const int64_t until = internal::MonotonicNs() + (static_cast<int64_t>(milliseconds) * kNsPerMs);
  timespec deadline{};
  deadline.tv_sec = until / kNsPerSecond;
  deadline.tv_nsec = until % kNsPerSecond;
  const LeastSlack slack;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

int64_t ClockMs() {
  static const int64_t origin = internal::MonotonicNs();
  return (internal::MonotonicNs() - origin) / kNsPerMs;
}

void BeginPreciseTimer() {}

void EndPreciseTimer() {}

}  // namespace lorvant::win32
