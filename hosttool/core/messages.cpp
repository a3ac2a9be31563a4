// The driver's log lines, kept per thread while the tool runs, shown by
// level as the user asked.
#include "core/messages.h"

#include <kyrpro/kyrpro.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace mokta {
namespace {

// Each thread that logs gets a list of its own, which it finds through a
// plain thread_local pointer. The lists belong to the process and live until
// it ends: a thread_local object with a destructor is freed twice when its
// thread ends in the statically linked Windows build (the emulated TLS block
// is released, then the object's destructor runs on it). A thread that has
// ended leaves the lines of its last request behind, as callers clear the
// list before each request.
std::mutex listsGuard;
thread_local std::vector<std::string>* threadList = nullptr;

std::vector<std::string>& ThreadLines() {
  if (threadList == nullptr) {
    static std::deque<std::vector<std::string>> lists;  // emplace_back keeps the others in place
    const std::scoped_lock lock(listsGuard);
    threadList = &lists.emplace_back();
  }
  return *threadList;
}

std::atomic<int> shown{0};
std::mutex printing;
// The levels of the calling thread's lines held back from standard error. A
// plain value: nothing to destroy when the thread ends.
thread_local int heldBack = 0;

// The runtime library calls this for every line the driver logs, on the
// thread of the request.
void Collect(void* /*context*/, int level, const char* message) {
  ThreadLines().emplace_back(message);
  if ((level & shown.load() & ~heldBack) != 0) {
    const std::scoped_lock lock(printing);
    std::fprintf(stderr, "[%d] %s\n", level, message);
  }
}

}  // namespace

MessageLog::MessageLog(const DriverLibrary& driver, int shownLevels) : driver_(driver) {
  shown = shownLevels;
  driver_.SetLogSink(Collect, nullptr);
}

MessageLog::~MessageLog() {
  driver_.SetLogSink(nullptr, nullptr);
}

const std::vector<std::string>& MessageLog::Lines() {
  return ThreadLines();
}

void MessageLog::Clear() {
  ThreadLines().clear();
}

std::string MessageLog::Last() {
  const std::vector<std::string>& lines = ThreadLines();
  return lines.empty() ? std::string() : lines.back();
}

bool MessageLog::Saw(std::string_view text) {
  const std::vector<std::string>& lines = ThreadLines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

MessageLog::Hold::Hold(int levels) : before_(heldBack) {
  heldBack |= levels;
}

MessageLog::Hold::~Hold() {
  heldBack = before_;
}

std::string ShortMessage(const std::string& line) {
  const auto mark = line.find("> ");
  return mark == std::string::npos ? line : line.substr(mark + 2);
}

}  // namespace mokta
