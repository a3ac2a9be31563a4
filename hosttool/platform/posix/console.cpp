// The console on Linux: whether standard output is a terminal, and Ctrl-C
// and SIGTERM turned into a stop request.

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/platform.h"

namespace mokta {
namespace {

std::atomic<bool> stopRequested{false};

constexpr int kInterrupted = 130;

// The first request lets the transaction in progress end; the second ends
// the process at once, as a transaction can last many reply time-outs. The
// note suits the sender: a person at the terminal presses Ctrl-C, while a
// SIGTERM comes from a program (kill, a service manager) that has its own
// next step.
extern "C" void OnStopSignal(int number) {
  if (stopRequested.exchange(true)) {
    ::_exit(kInterrupted);
  }
  constexpr char kInterruptNote[] =
      "\nmokta: stopping after the transaction in progress (Ctrl-C again ends at once)\n";
  constexpr char kTerminateNote[] =
      "\nmokta: SIGTERM: stopping after the transaction in progress\n";
  [[maybe_unused]] const auto written =
      number == SIGTERM ? ::write(STDERR_FILENO, kTerminateNote, sizeof(kTerminateNote) - 1)
                        : ::write(STDERR_FILENO, kInterruptNote, sizeof(kInterruptNote) - 1);
}

}  // namespace

bool StdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) != 0;
}

void CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& StopRequested() {
  return stopRequested;
}

}  // namespace mokta
