// The console on Windows: whether standard output is a console that takes
// the live table's escape sequences, UTF-8 output for the banner's box, and
// Ctrl-C (or Ctrl-Break, or the console closing) turned into a stop request.

#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace mokta {
namespace {

std::atomic<bool> stopRequested{false};

constexpr UINT kInterrupted = 130;

// The first request lets the transaction in progress end; the second ends
// the process at once, as a transaction can last many reply time-outs.
BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
  if (stopRequested.exchange(true)) {
    ExitProcess(kInterrupted);
  }
  return TRUE;
}

}  // namespace

bool StdoutIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0) {
    return false;
  }
  // The live table moves the cursor with escape sequences.
  if (SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
    return false;
  }
  SetConsoleOutputCP(CP_UTF8);
  return true;
}

void CatchStopRequests() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

const std::atomic<bool>& StopRequested() {
  return stopRequested;
}

}  // namespace mokta
