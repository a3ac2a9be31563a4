// The seam between the driver and the operating system: the table of the
// Win32 communications calls the driver makes, and the millisecond clock it
// paces frames by. Each platform folder fills one table (kernel32 on
// Windows, the termios layer on Linux); only the serial port functions call
// through it.
#pragma once

#include <cstdint>

#include "platform/win32_api.h"

namespace lorvant::platform {

struct Syscalls {
  HANDLE(WINAPI* createFileA)
  (LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD flags, HANDLE templateFile);
  BOOL(WINAPI* closeHandle)(HANDLE handle);
  BOOL(WINAPI* getCommState)(HANDLE handle, LPDCB dcb);
  BOOL(WINAPI* setCommState)(HANDLE handle, LPDCB dcb);
  BOOL(WINAPI* getCommTimeouts)(HANDLE handle, LPCOMMTIMEOUTS timeouts);
  BOOL(WINAPI* setCommTimeouts)(HANDLE handle, LPCOMMTIMEOUTS timeouts);
  BOOL(WINAPI* setupComm)(HANDLE handle, DWORD inQueue, DWORD outQueue);
  BOOL(WINAPI* clearCommError)(HANDLE handle, LPDWORD errors, LPCOMSTAT status);
  BOOL(WINAPI* readFile)
  (HANDLE handle, LPVOID buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED overlapped);
  BOOL(WINAPI* writeFile)
  (HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED overlapped);
  DWORD(WINAPI* getLastError)();
  // Writes the system's words for the calling thread's last error (the one
  // getLastError gives) to text, at most size - 1 characters and always
  // terminated when size is not 0; leaves the last error as it was. Windows:
  // the message FormatMessageA has for it. Linux: the C library's text for
  // the errno behind it, or the layer's own words for a refusal of its own.
  void (*describeLastError)(char* text, DWORD size);
  BOOL(WINAPI* escapeCommFunction)(HANDLE handle, DWORD function);
  BOOL(WINAPI* setCommBreak)(HANDLE handle);
  BOOL(WINAPI* clearCommBreak)(HANDLE handle);
  BOOL(WINAPI* purgeComm)(HANDLE handle, DWORD flags);
  // Sleeps at least the given time. Where the system's sleeps are coarse
  // unless asked otherwise, a sleep lasts what it asks only while a precise
  // timer is requested (below).
  void(WINAPI* sleep)(DWORD milliseconds);
  // Milliseconds of elapsed real time (not processor time) since the process
  // started, or since any fixed point before the first call: 64 bits wide,
  // never set back.
  int64_t (*clockMs)();
  // Asks the system for sleeps and a clock of 1 ms precision, and gives the
  // request back. Requests are counted: every begin is matched by one end.
  void (*beginPreciseTimer)();
  void (*endPreciseTimer)();
};

// The platform's own table (kernel32, or the Linux layer).
const Syscalls& PlatformSyscalls();

}  // namespace lorvant::platform
