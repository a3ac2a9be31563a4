// The wire trace's feed on Windows: the driver appends its lines to the trace
// file itself (LORVANT_TRACE names it, by its full path), and Flush reads what
// was added since the last time. The driver writes and flushes each line
// within its request, so after a VpiMain call returns its lines are in the
// file. A file, not a pipe: nothing is left behind but the trace asked for.

#include <windows.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/trace_feed.h"
#include "platform/windows/system_error.h"

namespace mokta {
namespace {

class FileFeed final : public TraceFeed {
 public:
  FileFeed(HANDLE file, LineSink sink) : file_(file), sink_(std::move(sink)) {}
  ~FileFeed() override {
    Flush();
    CloseHandle(file_);
  }
  FileFeed(const FileFeed&) = delete;
  FileFeed& operator=(const FileFeed&) = delete;
  FileFeed(FileFeed&&) = delete;
  FileFeed& operator=(FileFeed&&) = delete;

  void Flush() override {
    const std::scoped_lock lock(mutex_);
    std::array<char, 4096> chunk{};
    DWORD count = 0;
    while (ReadFile(file_, chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr) != 0 &&
           count > 0) {
      pending_.append(chunk.data(), count);
    }
    std::size_t start = 0;
    for (std::size_t end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n', start)) {
      std::string line = pending_.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      sink_(line);
    }
    // A line the driver is still writing stays for the next time.
    pending_.erase(0, start);
  }

  [[nodiscard]] bool DriverWritesFile() const override { return true; }

 private:
  HANDLE file_;
  LineSink sink_;
  std::mutex mutex_;
  std::string pending_;
};

}  // namespace

std::unique_ptr<TraceFeed> TraceFeed::Open(const std::string& file, LineSink sink,
                                           std::string* problem) {
  if (file.empty()) {
    problem->clear();
    return nullptr;
  }
  std::array<char, MAX_PATH> full{};
  const DWORD length =
      GetFullPathNameA(file.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) {
    *problem = "cannot name the trace file " + file + " by its full path";
    return nullptr;
  }
  // Shared with the driver, which opens the file for appending.
  HANDLE handle =
      CreateFileA(full.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *problem = "cannot read back the trace file " + file + ": " + SystemErrorText(GetLastError());
    return nullptr;
  }
  SetEnvironment("LORVANT_TRACE", full.data());
  return std::make_unique<FileFeed>(handle, std::move(sink));
}

}  // namespace mokta
