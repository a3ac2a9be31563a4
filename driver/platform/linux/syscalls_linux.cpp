// The seam on Linux: the Win32 communications calls as this layer serves
// them over termios, poll and ioctl.

#include "platform/syscalls.h"
#include "win32_linux.h"

namespace lorvant::platform {
namespace {

// Linux's table for the Syscalls seam. Each entry points at the win32 function of the same name,
// so code written against the Win32 contract reaches the termios, poll and ioctl implementations
// through it. Being constexpr, it is complete before any call and never changes.
constexpr Syscalls kLinux = {
    .createFileA = &win32::CreateFileA,
    .closeHandle = &win32::CloseHandle,
    .getCommState = &win32::GetCommState,
    .setCommState = &win32::SetCommState,
    .getCommTimeouts = &win32::GetCommTimeouts,
    .setCommTimeouts = &win32::SetCommTimeouts,
    .setupComm = &win32::SetupComm,
    .clearCommError = &win32::ClearCommError,
    .readFile = &win32::ReadFile,
    .writeFile = &win32::WriteFile,
    .getLastError = &win32::GetLastError,
    .describeLastError = &win32::DescribeLastError,
    .escapeCommFunction = &win32::EscapeCommFunction,
    .setCommBreak = &win32::SetCommBreak,
    .clearCommBreak = &win32::ClearCommBreak,
    .purgeComm = &win32::PurgeComm,
    .sleep = &win32::Sleep,
    .clockMs = &win32::ClockMs,
    .beginPreciseTimer = &win32::BeginPreciseTimer,
    .endPreciseTimer = &win32::EndPreciseTimer,
};

}  // namespace

// Every caller gets the same static table, so nothing needs setting up first.
const Syscalls& PlatformSyscalls() {
  return kLinux;
}

}  // namespace lorvant::platform
