// The driver's wire trace as the tool reads it back: copied to the trace
// file, and each request's turnaround measured.
#include "core/wire_trace.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace_feed.h"

namespace mokta {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kNak = 0x15;

}  // namespace

std::unique_ptr<WireTrace> WireTrace::Start(const std::string& file, std::string* problem) {
  std::FILE* out = nullptr;
  if (!file.empty()) {
    out = std::fopen(file.c_str(), "w");
    if (out == nullptr) {
      *problem = "cannot write the trace file " + file + ": " +
                 std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
      return nullptr;
    }
    std::fputs("# wire trace: seconds (monotonic clock), port handle, event, bytes\n", out);
    std::fflush(out);
  }
  std::unique_ptr<WireTrace> trace(new WireTrace(out));
  trace->feed_ = TraceFeed::Open(
      file, [raw = trace.get()](const std::string& line) { raw->Take(line); }, problem);
  if (!trace->feed_) {
    return nullptr;
  }
  if (trace->feed_->DriverWritesFile() && trace->file_ != nullptr) {
    std::fclose(trace->file_);
    trace->file_ = nullptr;
  }
  return trace;
}

WireTrace::WireTrace(std::FILE* file) : file_(file) {}

WireTrace::~WireTrace() {
  feed_.reset();
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

// One line of the driver: "SECONDS hHANDLE EVENT [BYTES]".
void WireTrace::Take(const std::string& line) {
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
  double seconds = 0;
  uintptr_t handle = 0;
  std::array<char, 32> event{};
  unsigned first = 0;
  // The driver wrote the line; a line that does not scan is skipped.
  // NOLINTNEXTLINE(cert-err34-c)
  const int fields = std::sscanf(line.c_str(), "%lf h%" SCNuPTR " %31s %x", &seconds, &handle,
                                 event.data(), &first);
  if (fields < 3) {
    return;
  }
  const std::string name = event.data();
  const std::scoped_lock lock(mutex_);
  PortState& port = ports_[handle];
  // The driver writes each frame with one call, so a tx line is one frame;
  // bytes are read one at a time, so an answer is the run of rx lines after
  // a frame written.
  if (name == "tx") {
    port.requestWritten = fields == 4 && first == kEot;
    port.sentAt = -1;
    port.answering = false;
    if (port.requestWritten) {
      ++port.figures.attempts;
    } else if (fields == 4 && first == kNak) {
      ++port.figures.naks;
    }
  } else if (name == "sent" && port.requestWritten) {
    port.sentAt = seconds;
    port.requestWritten = false;
  } else if (name == "rx") {
    if (port.sentAt >= 0) {
      port.figures.turnaroundsMs.push_back((seconds - port.sentAt) * 1000.0);
      port.sentAt = -1;
    }
    if (!port.answering && fields == 4 && first == kStx) {
      ++port.figures.replyBlocks;
    }
    port.answering = true;
  } else if (name == "open" || name == "close") {
    port = PortState{.figures = std::move(port.figures)};
  }
}

WireFigures WireTrace::Collect(const void* handle) {
  feed_->Flush();
  const std::scoped_lock lock(mutex_);
  PortState& port = ports_[reinterpret_cast<uintptr_t>(
      handle)];  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  WireFigures taken = std::exchange(port.figures, WireFigures{});
  taken.measured = true;
  return taken;
}

}  // namespace mokta
