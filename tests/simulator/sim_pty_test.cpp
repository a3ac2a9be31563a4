// The simulator over a real pseudo-terminal, in-process and as the mokta-sim
// program. Real time: only lower bounds are asserted, and generous limits
// that catch a hang.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mokta/sim/plant.h"
#include "mokta/sim/simulator.h"
#include "mokta/wire.h"

// environ is passed to posix_spawn so the child gets this process's environment.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace mokta::sim {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Every wait in this file stops at kHang, so reaching it means a hang rather than a slow machine.
constexpr auto kHang = std::chrono::seconds(5);

// The process id in the name keeps concurrent test processes from sharing a path.
std::filesystem::path TempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("mokta-sim-test-" + std::to_string(::getpid()) + "-" + name);
}

// The driver's end of the line: the slave, raw.
class Port {
 public:
  // O_NOCTTY stops the slave becoming the test's controlling terminal. Raw mode turns off echo and
  // character translation, so the test sees only the bytes the simulator sends. If open fails, fd_
  // is negative and Open() is false, and nothing else is tried.
  explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios settings{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &settings) == 0) {
      ::cfmakeraw(&settings);
      ::tcsetattr(fd_, TCSANOW, &settings);
    }
  }
  // The descriptor is closed only if open succeeded.
  ~Port() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Copying and moving are deleted, so one object owns the descriptor and closes it once.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  Port(Port&&) = delete;
  Port& operator=(Port&&) = delete;

  bool Open() const { return fd_ >= 0; }
  // A short write fails the test. ASSERT_EQ in a void function returns only from Write, not from
  // the test.
  void Write(const Bytes& bytes) const {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until count bytes came or the hang limit passed.
  Bytes Read(std::size_t count) const {
    // Reads may take up to 64 bytes at once, so more than count can come back. An extra byte, such
    // as an echo, then makes the comparison fail.
    Bytes bytes;
    const Clock::time_point limit = Clock::now() + kHang;
    // The 50 ms poll lets the loop look at the limit; on a timeout it returns whatever arrived.
    while (bytes.size() < count && Clock::now() < limit) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) {
        continue;
      }
      std::array<uint8_t, 64> chunk{};
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      // A read of 0 or an error ends the loop, for example when the other end has gone.
      if (n <= 0) {
        break;
      }
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
  }

 private:
  int fd_;
};

// The driver's wire trace stamps its lines with the monotonic clock's seconds,
// six decimals: steady_clock here. Microseconds, rounded down or up.
int64_t MicrosecondsDown(Clock::time_point t) {
  // Rounding before down and after up keeps the bounds inclusive for stamps held in whole
  // microseconds. Example: a point at 1.2345678 s gives 1234567 here and 1234568 from
  // MicrosecondsUp.
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}
int64_t MicrosecondsUp(Clock::time_point t) {
  return std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The stamp of a trace line in microseconds, when it has the wire trace's
// form ("18269.235171 rx ...", no padding); nullopt otherwise.
std::optional<int64_t> Stamp(const std::string& line) {
  // The pattern needs whole seconds, a point, exactly six decimals and a space, then rx or tx;
  // padding or another event does not match.
  static const std::regex kStamped(R"(^(\d+)\.(\d{6}) (rx|tx) .*)");
  std::smatch match;
  if (!std::regex_match(line, match, kStamped)) {
    return std::nullopt;
  }
  // For "18269.235171 rx ..." this gives 18269 * 1'000'000 + 235171 = 18269235171 microseconds.
  return std::stoll(match[1].str()) * 1'000'000 + std::stoll(match[2].str());
}

// Setpoint of zone 1 in the built-in plant: it does not move.
Bytes SetpointReply() {
  // The same bytes are expected for every read, because this value does not change.
  const std::array element{wire::Element{1, 300, wire::FormatFieldOf(0)}};
  return wire::ReplyBlock(element, true);
}

// Start runs the simulator on its own thread over a fresh pseudo-terminal, and TearDown stops it;
// traceLines is shared with that thread under the mutex.
class SimPty : public ::testing::Test {
 protected:
  // Start replaces any trace callback in options. The callback runs on the simulator's thread,
  // hence the lock.
  void Start(SimulatorOptions options = {}) {
    options.trace = [this](const std::string& line) {
      const std::scoped_lock lock(mutex);
      traceLines.push_back(line);
    };
    // The simulator exists and its pty, with the symlink at link, is open before the thread starts
    // Run.
    simulator.emplace(DefaultPlant(), options);
    simulator->OpenPty(link);
    // The jthread passes its stop token to Run, and Run returns when a stop is requested.
    thread = std::jthread([this](const std::stop_token& stop) { simulator->Run(stop); });
  }

  // Assigning an empty jthread requests a stop and joins before the simulator is destroyed, so Run
  // never uses a destroyed object. A second call, as in the link test, finds both already empty
  // and does nothing.
  void TearDown() override {
    thread = {};
    simulator.reset();
  }

  // Returns a copy under the lock, so the caller may read it while the simulator thread keeps
  // appending.
  std::vector<std::string> Trace() const {
    const std::scoped_lock lock(mutex);
    return traceLines;
  }

  std::filesystem::path link = TempPath("link");
  std::optional<Simulator> simulator;
  std::jthread thread;
  mutable std::mutex mutex;
  std::vector<std::string> traceLines;
};

// Timing is on by default, so the answer waits as the line would. 7 characters of 11 bits at 9600
// baud are about 8.02 ms, plus 2 ms turnaround, giving a lower bound of about 10.02 ms.
TEST_F(SimPty, AnswersAReadNoSoonerThanTheLineCarriesIt) {
  Start();
  const Port port(link.string());
  ASSERT_TRUE(port.Open());
  const Bytes reply = SetpointReply();
  const Clock::time_point sent = Clock::now();
  port.Write(wire::ReadRequest(0x01, 1, 1));
  // The read waits for reply.size() bytes; an echoed request would arrive first and spoil the
  // comparison.
  EXPECT_EQ(port.Read(reply.size()), reply) << "exactly the reply: nothing echoed";
  const auto elapsed = Clock::now() - sent;
  // 7 characters of 11 bits at 9600 baud, after a 2 ms turnaround.
  const auto least = CharacterTime(LineSettings{}) * 7.0 + std::chrono::milliseconds(2);
  EXPECT_GE(elapsed, least);
  EXPECT_LT(elapsed, kHang);
}

// Timing is off only to keep the loop quick. Each round's Port is destroyed at the end of the
// round, closing the slave, so the simulator must take the next open.
TEST_F(SimPty, ThePortMayBeClosedAndOpenedAgain) {
  SimulatorOptions options;
  options.timing = false;
  Start(options);
  for (int round = 0; round < 3; ++round) {
    const Port port(simulator->PortPath());
    ASSERT_TRUE(port.Open()) << "round " << round;
    port.Write(wire::ReadRequest(0x01, 1, 1));
    EXPECT_EQ(port.Read(SetpointReply().size()), SetpointReply()) << "round " << round;
  }
  // Failure() stays empty across the closes and reopens.
  EXPECT_TRUE(simulator->Failure().empty()) << simulator->Failure();
}

TEST_F(SimPty, TracesEachFrameAndCountsIt) {
  SimulatorOptions options;
  options.timing = false;
  // The fault script corrupts the BCC of the first answer. Its trace line shows the wrong value
  // and the expected one, and the NAK that follows gets the correct block.
  options.faults.script = {{1, FaultKind::Bcc}};
  Start(options);
  const Port port(simulator->PortPath());
  port.Write(wire::ReadRequest(0x01, 1, 1));
  // Only the length is checked, since this reply carries the wrong BCC.
  EXPECT_EQ(port.Read(SetpointReply().size()).size(), SetpointReply().size());
  port.Write({wire::kNak});
  EXPECT_EQ(port.Read(SetpointReply().size()), SetpointReply());
  const Clock::time_point limit = Clock::now() + kHang;
  // Trace lines are appended on the simulator's thread and may land after the bytes reached the
  // port, so the test waits up to kHang for all four.
  while (Trace().size() < 4 && Clock::now() < limit) {
    std::this_thread::yield();
  }
  const std::vector<std::string> trace = Trace();
  ASSERT_EQ(trace.size(), 4U);
  EXPECT_THAT(trace[0], HasSubstr(" rx 04 81 81 80 05  read request: instrument 01, parameter 1"));
  EXPECT_THAT(trace[1], HasSubstr(" tx 02 81 84 82 AC 03 "));
  EXPECT_THAT(trace[1], HasSubstr("wrong, expected A8 [fault: bcc]"));
  EXPECT_THAT(trace[2], HasSubstr(" rx 15  NAK"));
  EXPECT_THAT(trace[3], HasSubstr("BCC A8 ok"));
  // The resend after the NAK counts as a reply block but not as a request: 1 request, 2 blocks, 1
  // fault.
  const Counters counters = simulator->GetEngine().GetCounters();
  EXPECT_EQ(counters.requests, 1U);
  EXPECT_EQ(counters.replyBlocks, 2U);
  EXPECT_EQ(counters.faults, 1U);
}

// The stamps are compared with this process's steady_clock, so the simulator must stamp with the
// same clock for the bounds to hold.
TEST_F(SimPty, StampsEachFrameWithTheMonotonicClockOfTheDriversTrace) {
  Start();
  const Port port(simulator->PortPath());
  const Clock::time_point before = Clock::now();
  port.Write(wire::ReadRequest(0x01, 1, 1));
  EXPECT_EQ(port.Read(SetpointReply().size()), SetpointReply());
  const Clock::time_point limit = Clock::now() + kHang;
  while (Trace().size() < 2 && Clock::now() < limit) {
    std::this_thread::yield();
  }
  const Clock::time_point after = Clock::now();
  const std::vector<std::string> trace = Trace();
  ASSERT_EQ(trace.size(), 2U);
  const std::optional<int64_t> request = Stamp(trace[0]);
  const std::optional<int64_t> reply = Stamp(trace[1]);
  ASSERT_TRUE(request.has_value()) << trace[0];
  ASSERT_TRUE(reply.has_value()) << trace[1];
  EXPECT_GE(*request, MicrosecondsDown(before));
  EXPECT_LE(*reply, MicrosecondsUp(after));
  // The reply is stamped when its first byte goes out: a turnaround (2 ms)
  // and a character time (1.146 ms) after the request came.
  EXPECT_GE(*reply - *request, 3000);
}

// A dangling symlink at link is replaced by one pointing to the pty. After TearDown the link is
// gone, and symlink_status is used because exists() would follow a link.
TEST_F(SimPty, TheLinkGoesWithTheSimulatorAndAStaleOneIsReplaced) {
  std::filesystem::create_symlink("/nonexistent", link);
  Start();
  EXPECT_EQ(std::filesystem::read_symlink(link), simulator->PortPath());
  TearDown();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// OpenDevice throws LineError with NotFound, and its message names the path.
TEST(SimDevice, AMissingDeviceIsSaidToBeMissing) {
  Simulator simulator(DefaultPlant());
  try {
    simulator.OpenDevice("/dev/nonexistent-tty");
    FAIL() << "opened";
  } catch (const LineError& error) {
    EXPECT_EQ(error.Cause(), LineError::Reason::NotFound);
    EXPECT_THAT(error.what(), HasSubstr("/dev/nonexistent-tty"));
  }
}

// A character counts a start bit, the data bits, one bit for any parity and the stop bits: 1 + 8 +
// 1 + 1 = 11 and 1 + 7 + 0 + 2 = 10.
TEST(SimDevice, CharacterTimeCountsEveryBit) {
  EXPECT_DOUBLE_EQ(CharacterTime(LineSettings{9600, 8, Parity::Even, 1}).count(), 11.0 / 9600);
  EXPECT_DOUBLE_EQ(CharacterTime(LineSettings{19200, 7, Parity::None, 2}).count(), 10.0 / 19200);
}

// --- the program ---

struct Finished {
  // exitCode stays -1 unless the child exited normally, such as when it was killed by a signal.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Program runs the built program at MOKTA_SIM_PATH with its standard output and error on pipes;
// the destructor kills and reaps a child still running.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    // argv owns the strings that pointers points into, so it must outlive posix_spawn; data()
    // gives the non-const char* that argv needs.
    std::vector<std::string> argv{MOKTA_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& arg : argv) {
      pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    // If a pipe cannot be made, no child is started and pid_ stays -1.
    if (::pipe(out.data()) != 0 || ::pipe(err.data()) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
    // In the child, the write ends become stdout and stderr, and the read ends are closed, so the
    // child keeps no copy of them.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // On failure pid_ is set back to -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
      pid_ = -1;
    }
    // Closing the write ends in the parent lets Drain see end of file once the child exits; an
    // open copy here would keep read from ever returning 0.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // The kill and waitpid reap a child still running, so none is left behind; Wait sets pid_ to -1
  // so a finished child is not signalled.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {out_, err_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  Program(Program&&) = delete;
  Program& operator=(Program&&) = delete;

  // A line of standard output, without its end; empty on a hang or the end.
  std::string Line() {
    // One byte is read at a time, so nothing past the newline is taken from the pipe; the rest
    // stays for the next Line or for Drain.
    std::string line;
    const Clock::time_point limit = Clock::now() + kHang;
    while (Clock::now() < limit) {
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) {
        continue;
      }
      char c = 0;
      if (::read(out_, &c, 1) != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    return line;
  }

  // With signal 0 the program is left to end by itself. Stdout is read to its end, then stderr,
  // and only then is the child reaped.
  Finished Wait(int signal = 0) {
    Finished finished;
    if (signal != 0) {
      ::kill(pid_, signal);
    }
    finished.out = Drain(out_);
    finished.err = Drain(err_);
    int status = 0;
    // exitCode is set only for a normal exit, and pid_ is cleared in either case.
    if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
      finished.exitCode = WEXITSTATUS(status);
    }
    pid_ = -1;
    return finished;
  }

 private:
  // Drain reads until end of file, a read error, or kHang.
  static std::string Drain(int fd) {
    std::string text;
    const Clock::time_point limit = Clock::now() + kHang;
    while (Clock::now() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      std::array<char, 256> chunk{};
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) {
        break;
      }
      text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The program first prints "port: " and "link: " on stdout, then serves the pty through the link.
// With --trace, each frame goes to stderr; SIGTERM ends it with exit code 0, a counter summary,
// and the link removed.
TEST(SimProgram, ServesThePortUntilTermAndRemovesItsLink) {
  const std::filesystem::path link = TempPath("program-link");
  const Clock::time_point before = Clock::now();
  Program program({"--link", link.string(), "--trace"});
  const std::string port = program.Line();
  ASSERT_THAT(port, ::testing::StartsWith("port: /dev/"));
  EXPECT_EQ(program.Line(), "link: " + link.string());
  {
    const Port line(link.string());
    ASSERT_TRUE(line.Open());
    line.Write(wire::ReadRequest(0x01, 1, 1));
    EXPECT_EQ(line.Read(SetpointReply().size()), SetpointReply());
  }
  const Finished finished = program.Wait(SIGTERM);
  const Clock::time_point after = Clock::now();
  EXPECT_EQ(finished.exitCode, 0) << finished.err;
  EXPECT_THAT(finished.err, HasSubstr("read request: instrument 01, parameter 1"));
  EXPECT_THAT(finished.err, HasSubstr("requests 1, reply blocks 1"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  // The trace lines carry the clock of the driver's wire trace.
  std::istringstream lines(finished.err);
  int stamped = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("mokta-sim: ")) {
      continue;
    }
    const std::optional<int64_t> stamp = Stamp(line);
    ASSERT_TRUE(stamp.has_value()) << line;
    EXPECT_GE(*stamp, MicrosecondsDown(before)) << line;
    EXPECT_LE(*stamp, MicrosecondsUp(after)) << line;
    ++stamped;
  }
  EXPECT_EQ(stamped, 2) << finished.err;
}

// A new program runs for each signal, at the same link path, which works only because each run
// removes its link. Every signal must give exit code 0 and the summary.
TEST(SimProgram, EachStopSignalEndsItCleanly) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::filesystem::path link = TempPath("signal-link");
    Program program({"--link", link.string()});
    ASSERT_THAT(program.Line(), ::testing::StartsWith("port: /dev/"));
    EXPECT_EQ(program.Line(), "link: " + link.string());
    const Finished finished = program.Wait(signal);
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("mokta-sim: requests 0,"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  }
}

// Every refusal names its problem on one line that starts "mokta-sim: ".
TEST(SimProgram, BadUsageAndMissingDevicesHaveTheirExitCodes) {
  const std::filesystem::path occupied = TempPath("occupied");
  const std::filesystem::path badPlant = TempPath("bad-plant.toml");
  {
    // The temporary streams close at the end of the block, so both files are written before any
    // program reads them.
    std::ofstream(occupied) << "not a link\n";
    std::ofstream(badPlant) << "[[instrument]]\nid = 0x90\n";
  }
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // By these cases, bad options and unusable files exit with 2 and device problems with 4; every
  // message is matched by a piece of itself.
  const std::array cases{
      Case{{"--bogus"}, 2, "--bogus"},
      Case{{"--parity", "sometimes"}, 2, "--parity"},
      Case{{"--baud", "0"}, 2, "--baud: Value 0 not in range 1 to "},
      Case{{"--turnaround", "20000"}, 2, "--turnaround: 20000 ms outside 0..10000"},
      Case{{"--turnaround", "8..2"}, 2, "--turnaround: range 8..2 runs backwards"},
      Case{{"--turnaround", "2..x"}, 2, "--turnaround: '2..x' is not milliseconds"},
      Case{{"--aim", "03 nak 1"}, 2, "--aim '03 nak 1': no such instrument or parameter"},
      Case{{"--aim", "01:5 crc 1"}, 2, "--aim '01:5 crc 1': unknown fault kind 'crc'"},
      Case{{"--aim", "clear"}, 2, "expected 'ID[:PNO] KINDS RATE'"},
      Case{{"--control", "tty"}, 2, "--control"},
      Case{{"--control-socket", occupied.string()}, 2, "something that is not a socket is there"},
      Case{
          {"--dump-at-exit", "/nonexistent/end.toml"}, 2, "its folder /nonexistent does not exist"},
      Case{{"--fault-rate", "1.5"}, 2, "--fault-rate: 1.5 outside 0..1"},
      Case{{"--fault-script", "0:bcc"}, 2, "bad fault script entry '0:bcc'"},
      Case{{"--faults", "bcc,crc", "--fault-rate", "0.1"}, 2, "unknown fault kind 'crc'"},
      // Kinds or a seed without a rate would quietly do nothing.
      Case{{"--faults", "bcc"},
           2,
           "--faults chooses the kinds drawn at --fault-rate, and no rate is given: add "
           "--fault-rate R (0..1), or put each fault on its answer with --fault-script"},
      Case{{"--fault-seed", "7", "--fault-script", "1:nak"}, 2, "and neither is given"},
      // Options that would be ignored, or an empty path that would mean the default.
      Case{{"--no-timing", "--turnaround", "5"}, 2, "excludes"},
      Case{{"--no-timing", "--turnaround-seed", "5"}, 2, "excludes"},
      Case{{"--trace", "--trace-file", TempPath("trace").string()}, 2, "excludes"},
      Case{{"--plant", ""}, 2, "--plant: needs a file name"},
      Case{{"--device", ""}, 2, "--device: needs a device path"},
      Case{{"--plant", "/nonexistent/plant.toml"},
           2,
           "/nonexistent/plant.toml: the plant file does not exist"},
      Case{{"--plant", badPlant.string()}, 2, badPlant.string() + ":2: 'id' 0x90 outside"},
      Case{{"--trace-file", "/nonexistent/trace"},
           2,
           "--trace-file /nonexistent/trace: its folder /nonexistent does not exist"},
      Case{{"--link", occupied.string()}, 2, "something that is not a symbolic link is there"},
      Case{{"--device", "/dev/nonexistent-tty"}, 4, "/dev/nonexistent-tty: no such device"},
      Case{{"--device", "/dev/null", "--baud", "12345"},
           4,
           "baud rate 12345 cannot be set on /dev/null: a serial port takes the standard rates "
           "only (50, 75, "},
      // Not a terminal: said as such, not as a port that another program holds.
      Case{{"--device", "/dev/null"}, 4, "/dev/null: not a serial port"},
      Case{{"--device", "/dev/tty0", "--pty"}, 2, "excludes"},
  };
  // Each program must end by itself. Its stdout must stay empty: a refused command line prints no
  // port.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Program program(c.args);
    const Finished finished = program.Wait();
    EXPECT_EQ(finished.exitCode, c.exitCode);
    EXPECT_THAT(finished.err, ::testing::StartsWith("mokta-sim: "));
    EXPECT_THAT(finished.err, HasSubstr(c.message));
    EXPECT_THAT(finished.out, IsEmpty()) << "no port for a refused command line";
  }
  // The refused --link must leave the regular file where it stood.
  EXPECT_TRUE(std::filesystem::is_regular_file(occupied)) << "what stood at --link stays";
  std::filesystem::remove(occupied);
  std::filesystem::remove(badPlant);
}

}  // namespace
}  // namespace mokta::sim
