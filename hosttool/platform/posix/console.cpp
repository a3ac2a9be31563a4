// The console on Linux: whether standard output is a terminal, and Ctrl-C
// and SIGTERM turned into a stop request.

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "hosttool/platform/platform.h"

namespace mokta {
namespace {

std::atomic<bool> stopRequested{false};

extern "C" void OnStopSignal(int /*signal*/) {
  stopRequested = true;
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
