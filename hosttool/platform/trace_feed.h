// The channel through which the driver's wire trace comes back to the tool.
// The driver appends its trace lines to whatever LORVANT_TRACE names; the
// feed makes that name and hands each complete line to a sink. On Linux it is
// a pipe read by a thread of its own, and the tool copies the lines to the
// trace file. On Windows the driver appends to the trace file itself and the
// feed reads the new lines back after each request; without a trace file
// there is no feed there (and no turnaround).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mokta {

class TraceFeed {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  // Makes the channel and names it to the driver in LORVANT_TRACE; call
  // before the driver's first request. file: the trace file the user asked
  // for (already holding its header line), or "" to measure only. sink gets
  // every line, in order, one call at a time (from any thread). Null and a
  // reason on failure; null and no reason where the platform needs a file.
  static std::unique_ptr<TraceFeed> Open(const std::string& file, LineSink sink,
                                         std::string* problem);

  virtual ~TraceFeed() = default;
  TraceFeed() = default;
  TraceFeed(const TraceFeed&) = delete;
  TraceFeed& operator=(const TraceFeed&) = delete;
  TraceFeed(TraceFeed&&) = delete;
  TraceFeed& operator=(TraceFeed&&) = delete;

  // Returns once every line the driver wrote before the call has reached the
  // sink (or after a bounded wait).
  virtual void Flush() = 0;

  // Whether the driver writes the trace file itself, so that the tool must
  // leave it alone.
  [[nodiscard]] virtual bool DriverWritesFile() const = 0;
};

}  // namespace mokta
