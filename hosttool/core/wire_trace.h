// The host's side of the driver's wire trace. The driver's trace lines come
// back through a feed (platform/trace_feed.h): they go to the trace file, if
// one was asked for, and each transaction's frames are counted from them:
// its turnaround (the request frame leaving the port until the first reply
// byte read), the requests it sent, its NAKs and the reply blocks it got.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mokta {

class TraceFeed;

// What the wire trace showed of one port's traffic between two Collect calls:
// for the tool, one transaction.
struct WireFigures {
  // False when there was no trace to measure from; every count is then 0.
  bool measured = false;
  // Milliseconds from each request frame leaving the port to the first
  // byte of its answer.
  std::vector<double> turnaroundsMs;
  // Request frames sent: the frames that start with EOT (a read request, or
  // a write frame; a write's read sends one of its own).
  int attempts = 0;
  // NAKs the tool's side sent: asking for a block again.
  int naks = 0;
  // Answers that came as a reply block (starting with STX).
  int replyBlocks = 0;

  // The first turnaround, or -1 when none was measured.
  [[nodiscard]] double TurnaroundMs() const {
    return turnaroundsMs.empty() ? -1 : turnaroundsMs.front();
  }
};

class WireTrace {
 public:
  // Opens the feed and names it to the driver; call before the driver's
  // first request. file: the trace file, or "" to measure only. Null and a
  // reason when the feed or the file cannot be opened; null and no reason
  // where the platform traces only into a file (Windows) and none was named.
  static std::unique_ptr<WireTrace> Start(const std::string& file, std::string* problem);

  ~WireTrace();
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;
  WireTrace(WireTrace&&) = delete;
  WireTrace& operator=(WireTrace&&) = delete;

  // Waits until the lines the calling thread's requests wrote have been read,
  // then hands over what was measured and counted on the port handle since
  // the last call for it.
  WireFigures Collect(const void* handle);

 private:
  explicit WireTrace(std::FILE* file);
  void Take(const std::string& line);

  struct PortState {
    bool requestWritten = false;  // the last frame written was a request
    double sentAt = -1;           // when it left the port; -1: no request awaits a reply
    bool answering = false;       // bytes have come since the last frame written
    WireFigures figures;
  };

  std::FILE* file_;  // the tool's copy of the lines; null when none is made
  std::mutex mutex_;
  std::map<uintptr_t, PortState> ports_;
  std::unique_ptr<TraceFeed> feed_;  // stopped first, while the state above is alive
};

}  // namespace mokta
