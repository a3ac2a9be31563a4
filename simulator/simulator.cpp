// The simulator on a line: the pseudo-terminal or serial port opened, its
// bytes paced at the line's baud rate and handed to the engine.
#include "mokta/sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tty/terminal.h"

namespace mokta::sim {
namespace {

using Clock = std::chrono::steady_clock;

// The time a trace line carries: seconds of the monotonic clock, as in the
// driver's wire trace, so that the host's trace and this one line up.
Seconds TraceTime(Clock::time_point t) {
  return Seconds{t.time_since_epoch()};
}

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

// "50, 75, ..., 4000000" for messages.
std::string RatesText() {
  std::string text;
  for (const lorvant::tty::StandardRate& rate : lorvant::tty::StandardRates()) {
    text += (text.empty() ? "" : ", ") + std::to_string(rate.baud);
  }
  return text;
}

// The termios code of a rate, or nothing when termios has no name for it.
std::optional<speed_t> SpeedOf(int baud) {
  const speed_t code = baud > 0 ? lorvant::tty::SpeedCode(static_cast<uint32_t>(baud)) : B0;
  return code == B0 ? std::nullopt : std::optional<speed_t>(code);
}

// Raw mode with the line's settings. A pseudo-terminal keeps 8 bits without
// parity whatever is asked; a real port must take them all.
bool ApplyLine(int fd, const LineSettings& line, bool exact) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) {
    return false;
  }
  lorvant::tty::MakeRaw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (line.dataBits) {
    case 5:
      settings.c_cflag |= CS5;
      break;
    case 6:
      settings.c_cflag |= CS6;
      break;
    case 7:
      settings.c_cflag |= CS7;
      break;
    default:
      settings.c_cflag |= CS8;
      break;
  }
  switch (line.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      settings.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      settings.c_cflag |= PARENB;
      break;
    case Parity::Mark:
      settings.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::Space:
      settings.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (line.stopBits == 2) {
    settings.c_cflag |= CSTOPB;
  }
  if (line.parity != Parity::None) {
    settings.c_iflag |= INPCK;
  }
  const std::optional<speed_t> speed = SpeedOf(line.baud);
  if (speed) {
    ::cfsetispeed(&settings, *speed);
    ::cfsetospeed(&settings, *speed);
  } else if (exact) {
    return false;
  }
  return ::tcsetattr(fd, TCSANOW, &settings) == 0 || !exact;
}

void CheckLine(const LineSettings& line) {
  if (line.baud <= 0 || line.dataBits < 5 || line.dataBits > 8 ||
      (line.stopBits != 1 && line.stopBits != 2)) {
    throw LineError(LineError::Reason::Other,
                    "line settings out of range: baud " + std::to_string(line.baud) +
                        ", data bits " + std::to_string(line.dataBits) + " (5..8), stop bits " +
                        std::to_string(line.stopBits) + " (1 or 2)");
  }
}

// A pipe that wakes the poll in Run when a stop is requested.
class Wakeup {
 public:
  Wakeup() {
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_ = {-1, -1};
    }
  }
  ~Wakeup() {
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  Wakeup(Wakeup&&) = delete;
  Wakeup& operator=(Wakeup&&) = delete;

  int ReadEnd() const { return fds_[0]; }
  void Signal() const {
    const char byte = 1;
    if (fds_[1] >= 0) {
      [[maybe_unused]] const ssize_t ignored = ::write(fds_[1], &byte, 1);
    }
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

// A trace event waiting for its bytes to go out: it is written to the trace
// when the first of them is sent (at once for an answer kept back).
struct PendingEvent {
  uint64_t firstByte = 0;
  TraceEvent event;
};

// From now until t, as ppoll's timeout: zero once t has passed.
timespec TimeUntil(Clock::time_point t) {
  const auto left = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(t - Clock::now()),
                             std::chrono::nanoseconds{0});
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return timeout;
}

}  // namespace

// The answers' bytes waiting to go out, sent one character at a time at the
// line's pace (or all at once without timing), and their trace events.
class Simulator::Outgoing {
 public:
  explicit Outgoing(const SimulatorOptions& options)
      : options_(options),
        characterTime_(std::chrono::duration_cast<Clock::duration>(CharacterTime(options.line))) {}

  bool Empty() const { return queue_.empty() && pending_.empty(); }
  Clock::time_point SendAt() const { return sendAt_; }
  Clock::duration CharacterDuration() const { return characterTime_; }
  // When the first byte queued while nothing waited goes out.
  void StartAt(Clock::time_point at) { sendAt_ = at; }

  // A new frame from the master: what has not gone out yet is dropped.
  void Drop() {
    queue_.clear();
    pending_.clear();
    sent_ = queued_;
  }

  // The events of one Receive: a received frame is traced at once, stamped
  // now; an answer is queued.
  void Take(std::vector<TraceEvent>& events, Clock::time_point now) {
    for (TraceEvent& event : events) {
      if (event.direction == Direction::Rx) {
        event.time = TraceTime(now);
        Trace(event);
        continue;
      }
      const uint64_t first = queued_;
      queued_ += event.bytes.size();
      queue_.insert(queue_.end(), event.bytes.begin(), event.bytes.end());
      pending_.push_back(PendingEvent{first, std::move(event)});
    }
  }

  // Sends what is due on fd; the errno of a write that failed.
  std::optional<int> SendDue(int fd) {
    while (!Empty() && Clock::now() >= sendAt_) {
      const Clock::time_point now = Clock::now();
      while (!pending_.empty() && pending_.front().firstByte <= sent_) {
        pending_.front().event.time = TraceTime(now);
        Trace(pending_.front().event);
        pending_.pop_front();
      }
      if (queue_.empty()) {
        break;
      }
      const std::size_t count = options_.timing ? 1 : queue_.size();
      const std::vector<uint8_t> bytes(queue_.begin(),
                                       queue_.begin() + static_cast<std::ptrdiff_t>(count));
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return errno;
      }
      // A full output buffer drops the bytes, as a line nobody listens to would.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
      sent_ += count;
      if (options_.timing) {
        sendAt_ += characterTime_;
        break;
      }
    }
    return std::nullopt;
  }

 private:
  void Trace(const TraceEvent& event) const {
    if (options_.trace) {
      options_.trace(FormatTrace(event));
    }
  }

  const SimulatorOptions& options_;
  Clock::duration characterTime_;
  std::deque<uint8_t> queue_;         // bytes to send
  std::deque<PendingEvent> pending_;  // their trace events
  uint64_t queued_ = 0;               // bytes ever queued
  uint64_t sent_ = 0;                 // bytes ever sent
  Clock::time_point sendAt_{};
};

std::optional<Parity> ParseParity(std::string_view name) {
  if (name == "none") {
    return Parity::None;
  }
  if (name == "odd") {
    return Parity::Odd;
  }
  if (name == "even") {
    return Parity::Even;
  }
  if (name == "mark") {
    return Parity::Mark;
  }
  if (name == "space") {
    return Parity::Space;
  }
  return std::nullopt;
}

Seconds CharacterTime(const LineSettings& line) {
  const int bits = 1 + line.dataBits + (line.parity == Parity::None ? 0 : 1) + line.stopBits;
  return Seconds(static_cast<double>(bits) / static_cast<double>(std::max(line.baud, 1)));
}

Simulator::Simulator(const Plant& plant, SimulatorOptions options)
    : engine_(plant, options.faults), options_(std::move(options)) {
  engine_.SetLineTurnaround(
      Turnaround{options_.turnaround, std::max(options_.turnaround, options_.turnaroundHigh)});
  engine_.SeedTurnarounds(options_.turnaroundSeed);
}

Seconds Simulator::Elapsed() const {
  return {Clock::now() - start_};
}

Simulator::~Simulator() {
  Close();
}

void Simulator::Close() {
  if (link_) {
    std::error_code ignored;
    // Only our own link goes: something else may have taken its place.
    if (std::filesystem::is_symlink(*link_, ignored) &&
        std::filesystem::read_symlink(*link_, ignored) == portPath_) {
      std::filesystem::remove(*link_, ignored);
    }
    link_.reset();
  }
  if (held_) {
    lorvant::tty::ReleaseExclusive(fd_);
    held_ = false;
  }
  for (int* fd : {&fd_, &heldSlave_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

void Simulator::OpenPty(const std::optional<std::filesystem::path>& link) {
  CheckLine(options_.line);
  Close();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    throw LineError(LineError::Reason::Other, "no pseudo-terminal: " + ErrnoText(errno));
  }
  fd_ = master;
  std::array<char, 128> name{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name.data(), name.size()) != 0) {
    const int error = errno;
    Close();
    throw LineError(LineError::Reason::Other, "pseudo-terminal not usable: " + ErrnoText(error));
  }
  portPath_ = name.data();
  heldSlave_ = ::open(portPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (heldSlave_ < 0 || !ApplyLine(heldSlave_, options_.line, false)) {
    const int error = errno;
    Close();
    throw LineError(LineError::Reason::Other,
                    "pseudo-terminal slave " + portPath_ + " not usable: " + ErrnoText(error));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (link) {
    std::error_code error;
    if (std::filesystem::is_symlink(*link, error)) {
      std::filesystem::remove(*link, error);
    }
    std::filesystem::create_symlink(portPath_, *link, error);
    if (error) {
      const bool taken = error == std::errc::file_exists;
      Close();
      throw LineError(LineError::Reason::Link,
                      "cannot make the link " + link->string() + ": " +
                          (taken ? "something that is not a symbolic link is there, and it stays"
                                 : error.message()));
    }
    link_ = *link;
  }
}

void Simulator::OpenDevice(const std::filesystem::path& path) {
  CheckLine(options_.line);
  if (!SpeedOf(options_.line.baud)) {
    throw LineError(LineError::Reason::Other,
                    "baud rate " + std::to_string(options_.line.baud) + " cannot be set on " +
                        path.string() + ": a serial port takes the standard rates only (" +
                        RatesText() + ")");
  }
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const LineError::Reason reason = error == ENOENT || error == ENODEV || error == ENXIO
                                         ? LineError::Reason::NotFound
                                     : error == EBUSY ? LineError::Reason::Busy
                                                      : LineError::Reason::Other;
    throw LineError(
        reason, path.string() + ": " +
                    (reason == LineError::Reason::NotFound ? "no such device" : ErrnoText(error)));
  }
  fd_ = fd;
  if (!lorvant::tty::HoldExclusively(fd)) {
    const int error = errno;
    Close();
    if (error == EWOULDBLOCK) {
      throw LineError(LineError::Reason::Busy, path.string() + ": busy (held by another program)");
    }
    throw LineError(LineError::Reason::Other, path.string() + ": " + ErrnoText(error));
  }
  held_ = true;
  if (::isatty(fd) == 0 || !ApplyLine(fd, options_.line, true)) {
    Close();
    throw LineError(LineError::Reason::Other,
                    path.string() + ": not a serial port, or it refuses the line settings");
  }
  ::tcflush(fd, TCIOFLUSH);
  portPath_ = path.string();
}

void Simulator::OpenDevice(const std::filesystem::path& path, int baud, int dataBits, Parity parity,
                           int stopBits) {
  options_.line = LineSettings{baud, dataBits, parity, stopBits};
  OpenDevice(path);
}

void Simulator::Run(const std::stop_token& stop) {
  if (fd_ < 0) {
    failure_ = "no line open";
    return;
  }
  const Wakeup wakeup;
  const std::stop_callback onStop(stop, [&wakeup] { wakeup.Signal(); });
  Outgoing outgoing(options_);
  while (!stop.stop_requested()) {
    timespec timeout{};
    const timespec* wait = nullptr;  // no time limit while nothing waits to go out
    if (!outgoing.Empty()) {
      timeout = TimeUntil(outgoing.SendAt());
      wait = &timeout;
    }
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wakeup.ReadEnd(), POLLIN, 0}};
    const int ready = ::ppoll(fds.data(), fds.size(), wait, nullptr);
    if (ready < 0 && errno != EINTR) {
      failure_ = "poll: " + ErrnoText(errno);
      return;
    }
    if (stop.stop_requested()) {
      break;
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        !ReadAndAnswer(outgoing)) {
      return;
    }
    if (const std::optional<int> error = outgoing.SendDue(fd_)) {
      failure_ = "write to " + portPath_ + ": " + ErrnoText(*error);
      return;
    }
  }
}

bool Simulator::ReadAndAnswer(Outgoing& outgoing) {
  std::array<uint8_t, 512> chunk{};
  const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    failure_ = "read from " + portPath_ + ": " + ErrnoText(errno);
    return false;
  }
  if (n == 0) {
    failure_ = portPath_ + " closed";
    return false;
  }
  if (n < 0) {
    return true;
  }
  const Clock::time_point now = Clock::now();
  const auto received = std::span(chunk).first(static_cast<std::size_t>(n));
  const Seconds at(now - start_);
  Output out = server_ != nullptr ? server_->Receive(received, at) : engine_.Receive(received, at);
  if (out.newFrame) {
    outgoing.Drop();
  }
  const bool idle = outgoing.Empty();
  outgoing.Take(out.events, now);
  if (idle && !outgoing.Empty()) {
    // Each character is handed over when the line would have carried it
    // whole, stop bits included.
    const std::optional<Seconds> delay = server_ != nullptr ? server_->AnswerDelay() : std::nullopt;
    Clock::time_point first = now;
    if (options_.timing && delay) {
      first += std::chrono::duration_cast<Clock::duration>(*delay);
    } else if (options_.timing) {
      first += out.turnaround.value_or(options_.turnaround) + outgoing.CharacterDuration();
    }
    outgoing.StartAt(first);
  }
  return true;
}

}  // namespace mokta::sim
