// The seam between the driver and the operating system.
//
// Every Win32 communications call the driver makes, and the millisecond
// clock it paces frames by, goes through one table of function pointers. On
// Windows the table points at kernel32; on Linux at the platform layer of
// platform/linux, which serves the same calls over termios; unit tests put a
// scripted fake in its place. The code above the seam reads the same on every
// platform.
#pragma once

#include "platform/syscalls.h"

namespace lorvant::serial {

// The table's layout, and the platform's own table (kernel32, or the Linux
// layer).
using platform::PlatformSyscalls;
using platform::Syscalls;

// The table in force. Every call of the driver to the system goes through it.
const Syscalls& Sys();

// Puts another table in force, for tests and for tracing; null puts the
// platform's own back. Not for use while a request is running.
void SetSyscalls(const Syscalls* table);

}  // namespace lorvant::serial
