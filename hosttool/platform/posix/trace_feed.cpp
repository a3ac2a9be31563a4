// The wire trace's feed on Linux: a pipe whose write end the driver opens as
// /dev/fd/N, read line by line by a thread. Flush sends a numbered mark line
// down the same pipe and waits until the reader has seen it, so every line
// written before it has been handed on.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/trace_feed.h"

namespace mokta {
namespace {

constexpr auto kMarkWait = std::chrono::seconds(2);

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class PipeFeed final : public TraceFeed {
 public:
  PipeFeed(int readEnd, int writeEnd, LineSink sink)
      : readEnd_(readEnd),
        writeEnd_(writeEnd),
        sink_(std::move(sink)),
        reader_([this] { Read(); }) {}

  ~PipeFeed() override {
    {
      const std::scoped_lock lock(writing_);
      WriteAll(writeEnd_, "quit\n");
    }
    reader_.join();
    ::close(readEnd_);
    ::close(writeEnd_);
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  PipeFeed(PipeFeed&&) = delete;
  PipeFeed& operator=(PipeFeed&&) = delete;

  void Flush() override {
    uint64_t mark = 0;
    {
      // Marks go into the pipe in the order of their numbers.
      const std::scoped_lock lock(writing_);
      mark = ++nextMark_;
      WriteAll(writeEnd_, "mark " + std::to_string(mark) + "\n");
    }
    std::unique_lock lock(mutex_);
    marked_.wait_for(lock, kMarkWait, [&] { return seenMark_ >= mark; });
  }

  [[nodiscard]] bool DriverWritesFile() const override { return false; }

 private:
  void Read() {
    std::string pending;
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t n = ::read(readEnd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        const std::string line = pending.substr(start, end - start);
        start = end + 1;
        if (line == "quit") {
          return;
        }
        Take(line);
      }
      pending.erase(0, start);
    }
  }

  // A mark from Flush, or one of the driver's lines.
  void Take(const std::string& line) {
    uint64_t mark = 0;
    if (std::sscanf(line.c_str(), "mark %" SCNu64, &mark) == 1) {  // NOLINT(cert-err34-c)
      {
        const std::scoped_lock lock(mutex_);
        seenMark_ = mark;
      }
      marked_.notify_all();
      return;
    }
    sink_(line);
  }

  int readEnd_;
  int writeEnd_;
  LineSink sink_;
  std::mutex mutex_;
  std::condition_variable marked_;
  std::mutex writing_;
  uint64_t nextMark_ = 0;
  uint64_t seenMark_ = 0;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<TraceFeed> TraceFeed::Open(const std::string& /*file*/, LineSink sink,
                                           std::string* problem) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    *problem = std::string("cannot open the trace pipe: ") +
               std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    return nullptr;
  }
  SetEnvironment("LORVANT_TRACE", "/dev/fd/" + std::to_string(ends[1]));
  return std::make_unique<PipeFeed>(ends[0], ends[1], std::move(sink));
}

}  // namespace mokta
