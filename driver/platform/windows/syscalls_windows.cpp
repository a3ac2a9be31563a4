// The seam on Windows: the real communications calls of kernel32, and the
// clock and sleeps that the protocol's waits are paced by.
//
// A stock Windows ticks every 15.6 ms: Sleep rounds up to the tick and the C
// runtime's clock() advances only at it. The waits here keep their length:
//   - the clock is the performance counter, 64 bits of elapsed real time that
//     never wrap and are never set back;
//   - a sleep waits on a high-resolution waitable timer where the system has
//     one (Windows 10 1803 and later);
//   - elsewhere the process asks for a 1 ms timer resolution while a channel
//     holds an open port (timeBeginPeriod), and gives it back when the port
//     is closed.

#include "platform/syscalls.h"

// After windows.h, which it needs.
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace lorvant::platform {
namespace {

// Not in every SDK's headers yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr LONGLONG kHundredNsPerMs = 10'000;
constexpr UINT kTimerResolutionMs = 1;
// Longer than any message of the system's table.
constexpr std::size_t kMessageSize = 1024;

HANDLE CreatePreciseTimer() {
  return CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
}

// Decided once: whether this system has high-resolution waitable timers.
bool HasHighResolutionTimer() {
  static const bool available = [] {
    HANDLE timer = CreatePreciseTimer();
    if (timer == nullptr) {
      return false;
    }
    CloseHandle(timer);
    return true;
  }();
  return available;
}

void WINAPI PreciseSleep(DWORD milliseconds) {
  if (milliseconds == 0 || !HasHighResolutionTimer()) {
    ::Sleep(milliseconds);
    return;
  }
  HANDLE timer = CreatePreciseTimer();
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * kHundredNsPerMs;  // relative
  if (timer == nullptr || SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) == FALSE) {
    ::Sleep(milliseconds);
  } else {
    WaitForSingleObject(timer, INFINITE);
  }
  if (timer != nullptr) {
    CloseHandle(timer);
  }
}

int64_t ClockMs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);  // never fails from Windows XP on
    return static_cast<int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const auto counts = static_cast<int64_t>(now.QuadPart);
  // Split so that counts * 1000 cannot overflow.
  return ((counts / frequency) * 1000) + ((counts % frequency) * 1000 / frequency);
}

void BeginPreciseTimer() {
  if (!HasHighResolutionTimer()) {
    timeBeginPeriod(kTimerResolutionMs);
  }
}

void EndPreciseTimer() {
  if (!HasHighResolutionTimer()) {
    timeEndPeriod(kTimerResolutionMs);
  }
}

// The system's message for the thread's last error. FormatMessageA fails
// rather than cut a message short, so it writes to a buffer that holds any
// of the system's messages, and the caller gets as much as fits.
void DescribeLastError(char* text, DWORD size) {
  if (text == nullptr || size == 0) {
    return;
  }
  const DWORD error = ::GetLastError();
  std::array<char, kMessageSize> message{};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                     message.data(), static_cast<DWORD>(message.size()), nullptr);
  const std::size_t n =
      std::min<std::size_t>(std::min<std::size_t>(length, message.size()), size - 1);
  std::memcpy(text, message.data(), n);
  text[n] = '\0';
  ::SetLastError(error);
}

constexpr Syscalls kWindows = {
    .createFileA = &::CreateFileA,
    .closeHandle = &::CloseHandle,
    .getCommState = &::GetCommState,
    .setCommState = &::SetCommState,
    .getCommTimeouts = &::GetCommTimeouts,
    .setCommTimeouts = &::SetCommTimeouts,
    .setupComm = &::SetupComm,
    .clearCommError = &::ClearCommError,
    .readFile = &::ReadFile,
    .writeFile = &::WriteFile,
    .getLastError = &::GetLastError,
    .describeLastError = &DescribeLastError,
    .escapeCommFunction = &::EscapeCommFunction,
    .setCommBreak = &::SetCommBreak,
    .clearCommBreak = &::ClearCommBreak,
    .purgeComm = &::PurgeComm,
    .sleep = &PreciseSleep,
    .clockMs = &ClockMs,
    .beginPreciseTimer = &BeginPreciseTimer,
    .endPreciseTimer = &EndPreciseTimer,
};

}  // namespace

const Syscalls& PlatformSyscalls() {
  return kWindows;
}

}  // namespace lorvant::platform
