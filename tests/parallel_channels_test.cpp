// Channels on several threads of one process, as a host runs them: each
// thread starts its own channel through VpiMain on its own pseudo-terminal,
// with a simulated instrument answering there, and reads, writes, starts
// again, closes and reopens it while the other threads do the same with
// theirs. The handle table, the record of open ports, the wire trace and the
// transactions are all shared by the channels. Every instrument holds values
// of its own, so a reply that reached the wrong channel shows; the tsan
// preset runs these under ThreadSanitizer, which reports any access to
// shared state that no lock or order protects.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/dispatch.h"
#include "kyrpro/kyrpro.h"
#include "lorvant/records.h"
#include "mokta/sim/plant.h"
#include "mokta/sim/simulator.h"
#include "platform/linux/win32_linux.h"
#include "serial/syscalls.h"
#include "serial/trace.h"
#include "support/temp_dir.h"

namespace lorvant {
namespace {

constexpr uint32_t kColdStart = LORVANT_FC_COLD_START;
constexpr uint32_t kSingleAddressParser = LORVANT_FC_SINGLE_ADDRESS_PARSER;
constexpr uint32_t kBlockAddressParser = LORVANT_FC_BLOCK_ADDRESS_PARSER;
constexpr uint32_t kSingleRead = LORVANT_FC_SINGLE_READ;
constexpr uint32_t kBlockRead = LORVANT_FC_BLOCK_READ;
constexpr uint32_t kSingleWrite = LORVANT_FC_SINGLE_WRITE;
constexpr uint32_t kCloseCom = LORVANT_FC_CLOSE_COM;
constexpr uint32_t kReOpenCom = LORVANT_FC_REOPEN_COM;

constexpr int kInstrument = 0x01;
constexpr int kParameters = 16;
constexpr int kWritable = 12;  // the parameter each channel writes

// What instrument 01 of line `line` holds in parameter pno at the start:
// different on every line.
uint16_t ValueOf(int line, int pno) {
  return static_cast<uint16_t>((1000 * (line + 1)) + pno);
}

mokta::sim::Plant PlantOfLine(int line) {
  mokta::sim::Instrument instrument{kInstrument, "line " + std::to_string(line), {}};
  for (int pno = 0; pno < kParameters; ++pno) {
    instrument.parameters[pno] = mokta::sim::Parameter{ValueOf(line, pno), pno % 5, false, {}};
  }
  return mokta::sim::Plant{{instrument}};
}

// The driver's log lines of the operator's level, from every thread; the
// rest is dropped.
class SharedLog {
 public:
  SharedLog() { KyrSetLogSink(&SharedLog::Sink, this); }
  ~SharedLog() { KyrSetLogSink(nullptr, nullptr); }
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;
  SharedLog(SharedLog&&) = delete;
  SharedLog& operator=(SharedLog&&) = delete;

  std::vector<std::string> Lines() const {
    const std::scoped_lock lock(mutex_);
    return lines_;
  }

 private:
  static void KYRPRO_CALL Sink(void* context, int level, const char* message) {
    if ((level & KYRPRO_LEVEL_OPERATOR) == 0) {
      return;
    }
    auto* self = static_cast<SharedLog*>(context);
    const std::scoped_lock lock(self->mutex_);
    self->lines_.emplace_back(message);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One simulated line: the instrument on a pseudo-terminal, served on a
// thread of its own, reached by the driver as COM<port>.
struct SimLine {
  SimLine(int line, const std::filesystem::path& folder)
      : simulator(PlantOfLine(line), Options()),
        portName("COM" + std::to_string(kFirstPort + line)),
        alias("LORVANT_" + portName) {
    const std::filesystem::path link = folder / ("line" + std::to_string(line));
    simulator.OpenPty(link);
    // Set before any channel thread runs: the driver reads it when it opens.
    ::setenv(alias.c_str(), link.c_str(), 1);
    thread = std::jthread([this](const std::stop_token& stop) { simulator.Run(stop); });
  }
  ~SimLine() {
    thread = {};
    ::unsetenv(alias.c_str());
  }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;
  SimLine(SimLine&&) = delete;
  SimLine& operator=(SimLine&&) = delete;

  static mokta::sim::SimulatorOptions Options() {
    mokta::sim::SimulatorOptions options;
    options.timing = false;  // answers at once: the channels overlap more
    return options;
  }

  static constexpr int kFirstPort = 60;

  mokta::sim::Simulator simulator;
  std::string portName;
  std::string alias;
  std::jthread thread;
};

// One host channel, used by one thread only. Problems are collected and
// checked on the test's thread after the join.
class Channel {
 public:
  Channel(int line, std::string portName) : line_(line), portName_(std::move(portName)) {}

  void ColdStart() {
    ColdStartRecord record{};
    std::strncpy(record.portName, portName_.c_str(), sizeof(record.portName) - 1);
    record.portInUse = 1;
    record.replyTimeout = 20;  // 200 ms a byte
    record.lineSettings = {9600, 8, 0, 2};
    Expect(Call(kColdStart, &record), 0, "ColdStart");
    if (context_.portHandle == nullptr) {
      Fail("ColdStart opened no port");
    } else {
      opens_.insert(context_.portHandle);
    }
  }

  void CloseAndReopen() {
    Expect(Call(kCloseCom, nullptr), 0, "CloseCom");
    Expect(Call(kReOpenCom, nullptr), 0, "ReOpenCom");
    if (context_.portHandle != nullptr) {
      opens_.insert(context_.portHandle);
    }
  }

  void Close() { Expect(Call(kCloseCom, nullptr), 0, "CloseCom"); }

  void ReadSingle(int pno, uint16_t expected) {
    GateAddress address{};
    if (!Parse(pno, 0, &address)) {
      return;
    }
    std::array<uint16_t, 2> buffer{};
    GateRecord gate{"single", 0, address, 0, 1, 0, buffer.data()};
    Expect(Call(kSingleRead, &gate), 0, "SingleRead of " + std::to_string(pno));
    Expect(buffer[1], expected, "value of " + std::to_string(pno));
  }

  void ReadBlock(int first, int count) {
    GateAddress address{};
    if (!Parse(first, count, &address)) {
      return;
    }
    std::vector<uint16_t> buffer(static_cast<std::size_t>(count), 0);
    GateRecord gate{"block", 0, address, 0, count, 0, buffer.data()};
    Expect(Call(kBlockRead, &gate), 0, "BlockRead from " + std::to_string(first));
    for (int i = 0; i < count; ++i) {
      const int pno = first + i;
      Expect(buffer[static_cast<std::size_t>(i)], pno == kWritable ? written_ : ValueOf(line_, pno),
             "block value of " + std::to_string(pno));
    }
  }

  void Write(uint16_t value) {
    GateAddress address{};
    if (!Parse(kWritable, 0, &address)) {
      return;
    }
    std::array<uint16_t, 2> buffer{0, value};
    GateRecord gate{"write", 0, address, 0, 1, 0, buffer.data()};
    Expect(Call(kSingleWrite, &gate), 0, "SingleWrite");
    written_ = value;
  }

  uint16_t Written() const { return written_; }
  const std::set<void*>& Opens() const { return opens_; }
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  int32_t Call(uint32_t code, void* params) {
    VpiRequest request{&context_, code, static_cast<uint32_t>(line_), 0, params};
    return VpiMain(&request);
  }

  // "01ppp", or the same as a block of count.
  bool Parse(int pno, int count, GateAddress* address) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02X%03d", kInstrument, pno);
    GateParseRecord record{text.data(), 0, 0, count, {}};
    const int32_t result = Call(count > 0 ? kBlockAddressParser : kSingleAddressParser, &record);
    Expect(result, 0, std::string("address ") + text.data());
    *address = record.address;
    return result == 0;
  }

  template <typename T>
  void Expect(T got, T wanted, const std::string& what) {
    if (got != wanted) {
      std::ostringstream text;
      text << what << ": " << got << ", not " << wanted;
      Fail(text.str());
    }
  }

  void Fail(const std::string& problem) {
    problems_.push_back("line " + std::to_string(line_) + ": " + problem);
  }

  int line_;
  std::string portName_;
  ChannelContext context_{};
  uint16_t written_ = ValueOf(line_, kWritable);
  std::set<void*> opens_;
  std::vector<std::string> problems_;
};

struct ParallelCase {
  const char* name;
  int channels;
  int rounds;
  bool traced;
};

std::ostream& operator<<(std::ostream& out, const ParallelCase& c) {
  return out << c.name;
}

class ParallelChannels : public ::testing::TestWithParam<ParallelCase> {
 protected:
  void SetUp() override {
    for (int line = 0; line < GetParam().channels; ++line) {
      lines_.push_back(std::make_unique<SimLine>(line, std::filesystem::current_path()));
    }
    if (GetParam().traced) {
      trace_ = std::tmpfile();
      ASSERT_NE(trace_, nullptr);
      // Before the threads start, after they all ended: the table is not
      // switched while channels run.
      serial::SetSyscalls(&serial::TracingSyscalls(serial::PlatformSyscalls(), trace_));
    }
  }

  void TearDown() override {
    serial::SetSyscalls(nullptr);
    if (trace_ != nullptr) {
      std::fclose(trace_);
    }
    lines_.clear();
  }

  // Every line of the trace, after the channels ended.
  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    std::rewind(trace_);
    std::array<char, 512> text{};
    while (std::fgets(text.data(), static_cast<int>(text.size()), trace_) != nullptr) {
      lines.emplace_back(text.data());
    }
    return lines;
  }

  // A channel's life: started, read single and in blocks, written, started
  // again over its open port, closed and reopened, round after round.
  static void Run(Channel& channel, int line, int rounds) {
    channel.ColdStart();
    for (int round = 0; round < rounds; ++round) {
      channel.ReadSingle(round % kParameters, round % kParameters == kWritable
                                                  ? channel.Written()
                                                  : ValueOf(line, round % kParameters));
      channel.ReadBlock(8, 8);
      channel.Write(static_cast<uint16_t>(ValueOf(line, kWritable) + round + 1));
      channel.ReadSingle(kWritable, channel.Written());
      if (round % 3 == 1) {
        channel.ColdStart();  // closes the port the channel still holds first
      } else if (round % 3 == 2) {
        channel.CloseAndReopen();
      }
    }
    channel.Close();
  }

  testing::ScopedCurrentDir dir_;  // no initialisation file, and room for the links
  std::vector<std::unique_ptr<SimLine>> lines_;
  std::FILE* trace_ = nullptr;
};

TEST_P(ParallelChannels, EachChannelReadsAndWritesItsOwnInstrument) {
  const ParallelCase& c = GetParam();
  SharedLog log;
  std::vector<Channel> channels;
  channels.reserve(static_cast<std::size_t>(c.channels));
  for (int line = 0; line < c.channels; ++line) {
    channels.emplace_back(line, lines_[static_cast<std::size_t>(line)]->portName);
  }
  {
    std::vector<std::jthread> threads;
    for (int line = 0; line < c.channels; ++line) {
      threads.emplace_back(Run, std::ref(channels[static_cast<std::size_t>(line)]), line, c.rounds);
    }
  }

  std::set<void*> opened;
  for (const Channel& channel : channels) {
    EXPECT_TRUE(channel.Problems().empty()) << ::testing::PrintToString(channel.Problems());
    for (void* handle : channel.Opens()) {
      EXPECT_TRUE(opened.insert(handle).second) << "a handle given to two opens: " << handle;
    }
  }
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());

  if (c.traced) {
    // Whole lines only: those of channels on several threads do not mix.
    const std::regex shape(R"(^\d+\.\d{6} h(\d+) ([a-z-]+)( [^\n]+)?\n$)");
    std::map<std::string, int> opens;
    std::map<std::string, int> closes;
    for (const std::string& line : TraceLines()) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
      if (match[2] == "open") {
        ++opens[match[1]];
      } else if (match[2] == "close") {
        ++closes[match[1]];
      }
    }
    EXPECT_EQ(opens.size(), opened.size());
    EXPECT_EQ(opens, closes) << "each handle opened and closed once";
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ParallelChannels,
                         ::testing::Values(ParallelCase{"TwoChannels", 2, 12, false},
                                           ParallelCase{"FourChannels", 4, 12, false},
                                           ParallelCase{"FourChannelsTraced", 4, 12, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The record of open ports alone, without traffic: channels started, started
// again, closed and reopened on NUL at once, as fast as the calls go. A
// repeated cold start closes the port its own channel holds, never one of
// another channel's, and a port stays open until its channel closes it.
TEST(OpenPortRecord, ChannelsStartedAndClosedAtOnceKeepTheirOwnPorts) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 150;
  const testing::ScopedCurrentDir dir;  // no initialisation file
  const SharedLog log;
  auto alive = [](void* handle) {
    DWORD written = 0;
    return win32::WriteFile(handle, "x", 1, &written, nullptr) == TRUE;
  };
  std::vector<std::vector<std::string>> problems(kThreads);
  auto cycle = [&](int thread) {
    ChannelContext context{};
    ColdStartRecord record{};
    std::strncpy(record.portName, "NUL", sizeof(record.portName) - 1);
    record.portInUse = 1;
    record.replyTimeout = 20;
    record.lineSettings = {9600, 8, 0, 2};
    auto call = [&](uint32_t code, void* params) {
      VpiRequest request{&context, code, static_cast<uint32_t>(thread), 0, params};
      return VpiMain(&request);
    };
    auto& mine = problems[static_cast<std::size_t>(thread)];
    for (int i = 0; i < kCycles; ++i) {
      call(kColdStart, &record);
      void* first = context.portHandle;
      call(kColdStart, &record);  // again, over the open port
      void* second = context.portHandle;
      if (first == nullptr || second == nullptr) {
        mine.emplace_back("a cold start opened no port");
        continue;
      }
      if (alive(first)) {
        mine.emplace_back("the port of the first cold start is still open");
      }
      if (!alive(second)) {
        mine.emplace_back("the channel's port was closed under it");
      }
      call(kCloseCom, nullptr);
      if (call(kReOpenCom, nullptr) != 0 || !alive(context.portHandle)) {
        mine.emplace_back("ReOpenCom gave no open port");
      }
      call(kCloseCom, nullptr);
      if (alive(second)) {
        mine.emplace_back("CloseCom left the port open");
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back(cycle, thread);
    }
  }
  for (const auto& mine : problems) {
    EXPECT_TRUE(mine.empty()) << ::testing::PrintToString(mine);
  }
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
}

// The Linux handle table alone: threads opening, using and closing ports at
// once never get a handle another open port holds, and a handle stays theirs
// until they close it.
TEST(HandleTable, ThreadsOpeningAndClosingAtOnceNeverShareAHandle) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 200;
  std::mutex mutex;
  std::set<HANDLE> held;
  std::vector<std::string> problems;
  // Each thread opens a few ports, writes to each and closes them, again and
  // again, so that slots are freed and taken by the others all the time.
  auto churn = [&](int thread) {
    for (int i = 0; i < kCycles; ++i) {
      std::array<HANDLE, 3> mine{};
      for (HANDLE& handle : mine) {
        handle = win32::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        const std::scoped_lock lock(mutex);
        if (handle == INVALID_HANDLE_VALUE) {  // NOLINT(performance-no-int-to-ptr)
          problems.push_back("thread " + std::to_string(thread) + ": open failed, error " +
                             std::to_string(win32::GetLastError()));
        } else if (!held.insert(handle).second) {
          problems.push_back("thread " + std::to_string(thread) + ": a handle already held");
        }
      }
      for (HANDLE handle : mine) {
        DWORD written = 0;
        if (win32::WriteFile(handle, "x", 1, &written, nullptr) == FALSE || written != 1) {
          const std::scoped_lock lock(mutex);
          problems.push_back("thread " + std::to_string(thread) + ": write on its own handle");
        }
      }
      for (HANDLE handle : mine) {
        {
          const std::scoped_lock lock(mutex);
          held.erase(handle);
        }
        if (win32::CloseHandle(handle) == FALSE) {
          const std::scoped_lock lock(mutex);
          problems.push_back("thread " + std::to_string(thread) + ": close of its own handle");
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back(churn, thread);
    }
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace lorvant
