// The host's side of the driver's wire trace. The driver's trace lines come
// back through a feed (platform/trace_feed.h): they go to the trace file, if
// one was asked for, and every request's turnaround (the request frame
// leaving the port until the first reply byte read) is measured from them.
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
  // then hands over the turnarounds (milliseconds) measured on the port
  // handle since the last call for it.
  std::vector<double> Collect(const void* handle);

 private:
  explicit WireTrace(std::FILE* file);
  void Take(const std::string& line);

  struct PortState {
    bool requestWritten = false;  // the last frame written was a request
    double sentAt = -1;           // when it left the port; -1: no request awaits a reply
    std::vector<double> turnarounds;
  };

  std::FILE* file_;  // the tool's copy of the lines; null when none is made
  std::mutex mutex_;
  std::map<uintptr_t, PortState> ports_;
  std::unique_ptr<TraceFeed> feed_;  // stopped first, while the state above is alive
};

}  // namespace mokta
