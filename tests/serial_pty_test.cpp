// The channel lifecycle and the serial functions over a real pseudo-terminal,
// through the platform's own calls: the driver's side is the terminal's
// slave, the test plays the instrument on its master. Real time: only lower
// bounds are asserted.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/dispatch.h"
#include "lorvant/records.h"
#include "serial/serial.h"
#include "support/log_capture.h"
#include "support/pty_channel.h"

namespace lorvant {
namespace {

using ::lorvant::testing::Operator;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// The port name every test here opens; the driver's log lines below name it as 'COM42'.
constexpr const char* kAlias = ::lorvant::testing::kPtyPortName;

class PtyChannel : public ::lorvant::testing::PtyChannelTest {
 protected:
  // The reply timeout is in units of 10 ms, as the 15 used below is 150 ms, so the default of 10
  // is 100 ms.
  int32_t ColdStart(int32_t replyTimeout = 10) { return PtyChannelTest::ColdStart(replyTimeout); }

  // Keeps only the messages logged at the given level, in the order they were logged, so
  // ElementsAre can check one level's whole sequence.
  std::vector<std::string> Messages(int level) const {
    std::vector<std::string> messages;
    for (const auto& line : log_.Lines()) {
      if (line.level == level) {
        messages.push_back(line.message);
      }
    }
    return messages;
  }

  // Writes on the master and waits with tcdrain until the bytes have been handed on, so a read on
  // the driver's side finds them. An ASSERT failure here returns from this helper only, not from
  // the test.
  void InstrumentSends(std::vector<uint8_t> bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::tcdrain(master_);
  }

  // Collects at least count bytes from the master, or whatever came before a 5 s silence or a
  // failed read. A missing byte then shows as a short vector in the comparison rather than a hung
  // test, and one read may bring back more than count.
  std::vector<uint8_t> InstrumentReceives(std::size_t count) const {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) {
        break;
      }
      std::array<uint8_t, 256> chunk{};
      const ssize_t n = ::read(master_, chunk.data(), chunk.size());
      if (n <= 0) {
        break;
      }
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
  }
};

TEST_F(PtyChannel, ColdStartOpensTheTerminalWithTheDefaultSettings) {
  ASSERT_EQ(ColdStart(), 0);
  // A successful cold start leaves the channel holding the open terminal.
  ASSERT_NE(channel_.portHandle, nullptr);
  std::vector<std::string> messages;
  for (const auto& line : log_.Lines()) {
    messages.push_back(line.message);
  }
  EXPECT_THAT(messages, Not(Contains("MOKTA> ColdStart() error opening COM port")));
}

TEST_F(PtyChannel, WritesAndReadsBytesUnchanged) {
  ASSERT_EQ(ColdStart(), 0);
  // Sent and compared as they are: the test passes only if every byte crosses the terminal
  // unchanged in the driver's direction.
  const std::array<uint8_t, 10> frame{0x04, 0x81, 0x81, 0x02, 0x85, 0x80, 0x82, 0xAC, 0x03, 0xA8};
  DWORD written = 0;
  ASSERT_EQ(serial::ComWrite(channel_.portHandle, frame, &written), serial::ComResult::kOk);
  EXPECT_EQ(written, frame.size());
  EXPECT_EQ(InstrumentReceives(frame.size()), std::vector<uint8_t>(frame.begin(), frame.end()));

  // Bytes a terminal would otherwise translate or act on.
  const std::vector<uint8_t> reply{0x02, 0x0D, 0x0A, 0x00, 0x11, 0x13, 0x03, 0xFF, 0x7F, 0x1A};
  InstrumentSends(reply);
  std::array<uint8_t, 10> got{};
  DWORD count = 0;
  // On failure, the count and the buffer show how far the read got.
  ASSERT_EQ(serial::ComRead(channel_.portHandle, got, &count), serial::ComResult::kOk)
      << count << " " << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), reply);
}

TEST_F(PtyChannel, AReadWithNothingArrivingWaitsOutTheReplyTimeout) {
  ASSERT_EQ(ColdStart(15), 0);  // 150 ms
  std::array<uint8_t, 1> got{};
  // Starting at 99 shows the failed read stored 0 rather than leaving the count alone.
  DWORD count = 99;
  const auto start = Clock::now();
  EXPECT_EQ(serial::ComRead(channel_.portHandle, got, &count), serial::ComResult::kIoFailed);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(count, 0u);
  // 140 ms rather than 150 leaves room for timer granularity; the 5 s bound only catches a read
  // that never returns.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(PtyChannel, WarmStartPurgesPendingInputAndKeepsTheTimeout) {
  ASSERT_EQ(ColdStart(15), 0);
  // 1500 bytes are left waiting on the driver's side before the warm start.
  InstrumentSends(std::vector<uint8_t>(1500, 0x55));
  ASSERT_EQ(Call(LORVANT_FC_WARM_START), 0);
  // ComSetReadTimeout returns the previous value, so setting 15 and getting 15 back shows the 150
  // ms timeout survived the warm start.
  EXPECT_EQ(serial::ComSetReadTimeout(channel_.portHandle, 15), 15);  // restored after the purge
  InstrumentSends({0x06});
  std::array<uint8_t, 1> got{};
  // Only the byte sent after the warm start arrives, so the 1500 earlier ones were discarded; a
  // null count pointer is accepted.
  ASSERT_EQ(serial::ComRead(channel_.portHandle, got, nullptr), serial::ComResult::kOk);
  EXPECT_EQ(got[0], 0x06);
}

TEST_F(PtyChannel, ASecondOpenOfTheHeldDeviceIsRefused) {
  ASSERT_EQ(ColdStart(), 0);
  void* const held = channel_.portHandle;
  log_.Clear();
  // Reopening while the channel holds the terminal returns 2 and keeps the existing handle; the
  // driver's own line is logged before the reason.
  EXPECT_EQ(Call(LORVANT_FC_REOPEN_COM), 2);
  EXPECT_EQ(channel_.portHandle, held);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(Operator("MOKTA> ReOpenCom() open COM port failed, exited 2"),
                          Operator("MOKTA> OpenChannelPort() port 'COM42' did not open: Device "
                                   "or resource busy (error 5)")));

  // Another channel's start is refused the same way, and says so.
  ChannelContext second{};
  ColdStartRecord record{};
  // strncpy leaves the last byte of the zeroed record untouched, so the name stays terminated.
  std::strncpy(record.portName, kAlias, sizeof(record.portName) - 1);
  record.portInUse = 1;
  record.lineSettings = {9600, 8, 0, 2};
  VpiRequest start{&second, LORVANT_FC_COLD_START, 0, 0, &record};
  log_.Clear();
  // The request itself returns 0; the failure shows only as the null handle and the two
  // operator-level lines.
  ASSERT_EQ(VpiMain(&start), 0);
  EXPECT_EQ(second.portHandle, nullptr);
  EXPECT_THAT(Messages(KYRPRO_LEVEL_OPERATOR),
              ElementsAre("MOKTA> ColdStart() error opening COM port",
                          "MOKTA> OpenChannelPort() port 'COM42' did not open: Device or "
                          "resource busy (error 5)"));

  HANDLE other = nullptr;
  // Opening directly through the serial layer is refused as well.
  EXPECT_NE(serial::ComOpen(kAlias, {9600, 8, LORVANT_STOP_BITS_ONE, LORVANT_PARITY_EVEN},
                            LORVANT_LCF_DEFAULT, &other),
            serial::ComResult::kOk);

  // Once closed, the device opens again.
  ASSERT_EQ(Call(LORVANT_FC_CLOSE_COM), 0);
  // With the device closed, the same reopen that returned 2 now returns 0.
  EXPECT_EQ(Call(LORVANT_FC_REOPEN_COM), 0);
  EXPECT_NE(channel_.portHandle, nullptr);
}

// A port that does not open names the system's reason after the driver's own
// line: what the port's name stands for decides which.
struct UnopenablePort {
  // Test-name suffix, used by the name generator below.
  const char* name;
  std::string target;  // what LORVANT_COM42 names, under the test's folder unless absolute
  std::string reason;  // the second line, after the port's name
};

class PtyUnopenable : public PtyChannel, public ::testing::WithParamInterface<UnopenablePort> {};

TEST_P(PtyUnopenable, ColdStartLogsThePortAndTheSystemsReason) {
  const UnopenablePort& c = GetParam();
  // A relative target is placed under the working directory; an absolute one such as /dev/null is
  // used as given.
  const std::string target =
      c.target.starts_with("/") ? c.target : (std::filesystem::current_path() / c.target).string();
  // Only "file" and "folder" are created; "absent" stays missing so the open itself fails.
  if (c.target == "file") {
    std::ofstream(target) << "not a terminal";
  } else if (c.target == "folder") {
    std::filesystem::create_directory(target);
  }
  // The third argument of 1 overwrites any value a previous case left in the environment.
  ASSERT_EQ(::setenv("LORVANT_COM42", target.c_str(), 1), 0);
  // Cold start still returns 0; the port stays unopened and the failure is only logged.
  ASSERT_EQ(ColdStart(), 0);
  EXPECT_EQ(channel_.portHandle, nullptr);
  EXPECT_THAT(Messages(KYRPRO_LEVEL_OPERATOR),
              ElementsAre("MOKTA> ColdStart() error opening COM port",
                          "MOKTA> OpenChannelPort() port 'COM42' " + c.reason));
}

// Each instance is named after its name field, such as Ports/PtyUnopenable.Missing.
INSTANTIATE_TEST_SUITE_P(
    Ports, PtyUnopenable,
    ::testing::Values(
        UnopenablePort{"Missing", "absent", "did not open: No such file or directory (error 2)"},
        UnopenablePort{"Folder", "folder", "did not open: Is a directory (error 5)"},
        UnopenablePort{"PlainFile", "file",
                       "is not a serial port: Inappropriate ioctl for device (error 1)"},
        UnopenablePort{"NullDevice", "/dev/null",
                       "is not a serial port: Inappropriate ioctl for device (error 1)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(PtyChannel, AVanishedDeviceFailsInsteadOfHanging) {
  ASSERT_EQ(ColdStart(), 0);
  ::close(master_);
  // Closing the master hangs up the terminal under the driver; -1 records that the descriptor is
  // gone.
  master_ = -1;
  const auto start = Clock::now();
  std::array<uint8_t, 1> got{};
  EXPECT_EQ(serial::ComRead(channel_.portHandle, got, nullptr), serial::ComResult::kIoFailed);
  const std::array<uint8_t, 1> byte{0x06};
  EXPECT_EQ(serial::ComWrite(channel_.portHandle, byte, nullptr), serial::ComResult::kIoFailed);
  // The failed read and the failed write together must come back within 5 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Call(LORVANT_FC_CLOSE_COM), 0);  // and it still closes
}

TEST_F(PtyChannel, EndVpiClosesTheDevice) {
  ASSERT_EQ(ColdStart(), 0);
  EXPECT_EQ(Call(LORVANT_FC_END_VPI), 0);
  SetShutdownFlag(0);
  HANDLE again = nullptr;
  // A direct open succeeding shows END_VPI released the terminal, where the second-open test was
  // refused while it was held.
  EXPECT_EQ(serial::ComOpen(kAlias, {9600, 8, LORVANT_STOP_BITS_ONE, LORVANT_PARITY_EVEN},
                            LORVANT_LCF_DEFAULT, &again),
            serial::ComResult::kOk);
  EXPECT_EQ(serial::ComClose(again), serial::ComResult::kOk);
}

}  // namespace
}  // namespace lorvant
