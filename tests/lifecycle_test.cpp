// Driver information and the channel lifecycle, through VpiMain, against the
// scripted serial fake: the serial calls each operation makes, the context it
// leaves, and every message at its level.

#include "host/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/log.h"
#include "host/dispatch.h"
#include "host/open_ports.h"
#include "support/fake_serial.h"
#include "support/log_capture.h"
#include "support/regex_matcher.h"
#include "support/temp_dir.h"

namespace lorvant {
namespace {

using ::lorvant::testing::FakeSerial;
using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;
using ::lorvant::testing::MatchesRegex;
using ::lorvant::testing::ScopedCurrentDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the driver's lifecycle codes through VpiMain against FakeSerial, which records every serial
// call in order, can fail a named call and supplies an error code and its text. The fixture fills
// the channel context with 0xA5 bytes to mimic unprepared host memory. Because the driver's record
// of open ports and its shutdown flag outlive a single test, the fixture clears both, and it
// resets the fake's precise-timer counters as well. Each helper builds a request record and
// returns VpiMain's result; StartOpen clears the fake's calls and the log, so later checks see
// only the operation under test. The PortFailureTest cases combine each operation that opens a
// port with each failing call and check the two log lines and the order of error reads.
enum Code : uint32_t {
  kColdStart = LORVANT_FC_COLD_START,
  kWarmStart = LORVANT_FC_WARM_START,
  kEndVpi = LORVANT_FC_END_VPI,
  kCloseCom = LORVANT_FC_CLOSE_COM,
  kReOpenCom = LORVANT_FC_REOPEN_COM,
  kGetVpiInfo = LORVANT_FC_GET_VPI_INFO,
  kChangeVpiParams = LORVANT_FC_CHANGE_VPI_PARAMS,
};

const std::string kOpened = "MOKTA> ColdStart() File handle 90";  // the fake's handle, 0x5A
const LogLine kInstalled{kLogDetail, "MOKTA> ColdStart() installation OK!"};
const LogLine kNoInitFile{kLogDetail, "MOKTA> ColdStart() Warning, no initfile found"};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    // With every byte filled, portHandle is not null and portName has no terminator before the
    // first ColdStart; later tests rely on both.
    std::memset(&channel_, 0xA5, sizeof(channel_));  // the host's memory
    Unrecord();
  }
  ~LifecycleTest() override {
    // EndVpi sets the shutdown flag, after which every request is answered with 0, so it must be
    // cleared before the next test.
    SetShutdownFlag(0);
    Unrecord();
  }
  LifecycleTest(const LifecycleTest&) = delete;
  LifecycleTest& operator=(const LifecycleTest&) = delete;
  LifecycleTest(LifecycleTest&&) = delete;
  LifecycleTest& operator=(LifecycleTest&&) = delete;

  int32_t Call(uint32_t code, void* params = nullptr) {
    // Channel number 5 is what makes ColdStart look for MOKTA05.INT.
    VpiRequest request{&channel_, code, 5, 0, params};
    return VpiMain(&request);
  }

  int32_t ColdStart(const char* port, int32_t replyTimeout = 20,
                    LineSettings settings = {19200, 7, 2, 1}) {
    ColdStartRecord record{};
    // The record is zeroed and at most size - 1 bytes are copied, so the name always ends in a
    // terminator.
    std::strncpy(record.portName, port, sizeof(record.portName) - 1);
    // An empty name marks the record as having no port, and ColdStart then opens nothing.
    record.portInUse = port[0] != '\0' ? 1 : 0;
    record.replyTimeout = replyTimeout;
    record.lineSettings = settings;
    return Call(kColdStart, &record);
  }

  // A channel started with its port open, with the fake's and the log's
  // records cleared.
  void StartOpen(const char* port = "COM1") {
    ASSERT_EQ(ColdStart(port), 0);
    ASSERT_EQ(channel_.portHandle, fake_.handle);
    fake_.calls.clear();
    log_.Clear();
  }

  int32_t Change(const char* port, int32_t replyTimeout, LineSettings settings) {
    VpiParamsRecord record{};
    std::strncpy(record.portName, port, sizeof(record.portName) - 1);
    record.replyTimeout = replyTimeout;
    record.lineSettings = settings;
    return Call(kChangeVpiParams, &record);
  }

  std::vector<std::string> Messages(int level) const {
    std::vector<std::string> messages;
    for (const LogLine& line : log_.Lines()) {
      if (line.level == level) {
        messages.push_back(line.message);
      }
    }
    return messages;
  }

  std::vector<int64_t> ReadTimeoutsSet() const {
    std::vector<int64_t> constants;
    for (const auto& call : fake_.CallsOf("SetCommTimeouts")) {
      // Takes argument 3 of each SetCommTimeouts call in call order. The tests expect 1000 and
      // then ten times the reply timeout: 20 gives 200, 30 gives 300 and 5 gives 50.
      constants.push_back(call.args.at(3));
    }
    return constants;
  }

  // The driver's record of open ports outlives a test: a channel at the same
  // address starts each test unrecorded, with the timer requests counted anew.
  void Unrecord() {
    // Without this, a channel left at the same address by an earlier test would look like a port
    // the driver still holds.
    ForgetPort(&channel_);
    fake_.preciseTimerBegins = 0;
    fake_.preciseTimerEnds = 0;
  }

  // Precise-timer requests held now.
  int TimerRequests() const { return fake_.preciseTimerBegins - fake_.preciseTimerEnds; }

  ScopedCurrentDir dir_;
  FakeSerial fake_;
  LogCapture log_;
  ChannelContext channel_{};
};

// ---- GetVpiInfo ------------------------------------------------------------

TEST_F(LifecycleTest, InfoAnnouncesTheDriver) {
  VpiInfo info{};
  ASSERT_EQ(Call(kGetVpiInfo, &info), 0);
  EXPECT_EQ(info.leadingValue, 70);
  EXPECT_STREQ(info.driverName, "Eurotherm 6000 ");
  // contextSize must equal the size of ChannelContext as the tests build it.
  EXPECT_EQ(info.contextSize, static_cast<int32_t>(sizeof(ChannelContext)));
  EXPECT_EQ(info.valueAfterContextSize, 4);
  EXPECT_EQ(info.defaultLineSettings.baudRate, 9600);
  EXPECT_EQ(info.defaultLineSettings.dataBits, 8);
  EXPECT_EQ(info.defaultLineSettings.stopBits, 0);
  EXPECT_EQ(info.defaultLineSettings.parity, 2);
  EXPECT_EQ(info.trailingValue, 1);
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogInfo, "MOKTA> GetVpiInfo() exited"}));
  EXPECT_THAT(fake_.calls, IsEmpty());
}

TEST_F(LifecycleTest, InfoBannerIsTheFramedLineInCodePage437) {
  VpiInfo info{};
  ASSERT_EQ(Call(kGetVpiInfo, &info), 0);
  const std::string banner = info.banner;
  const std::string line(65, '\xCD');
  const std::string text = "  MOKTA :  Eurotherme BYSINC (32 bit)" + std::string(28, ' ');
  // Each of the three framed rows is 67 bytes: a frame byte, 65 bytes and a frame byte. The text
  // row is 37 characters plus 28 blanks, which makes 65. With the leading "\b\n" and two "\n"
  // separators, 2 + 3 × 67 + 2 = 205.
  EXPECT_EQ(banner, "\b\n\xC9" + line + "\xBB\n\xBA" + text + "\xBA\n\xC8" + line + "\xBC");
  EXPECT_EQ(banner.size(), 205u);
}

TEST_F(LifecycleTest, InfoWithoutARecordIsRefused) {
  // With no params record, GetVpiInfo returns 2.
  EXPECT_EQ(Call(kGetVpiInfo), 2);
}

// ---- ColdStart -------------------------------------------------------------

TEST_F(LifecycleTest, ColdStartWithoutAPort) {
  SetShutdownFlag(0);
  // Without a port, ColdStart still stores the reply timeout and sets ifg to 12, the value used
  // when no init file is found.
  ASSERT_EQ(ColdStart("", 7), 0);
  EXPECT_EQ(channel_.replyTimeout, 7);
  EXPECT_EQ(channel_.ifg, 12);
  EXPECT_EQ(channel_.portHandle, nullptr);
  EXPECT_THAT(fake_.calls, IsEmpty());
  ASSERT_EQ(log_.Lines().size(), 3u);
  EXPECT_EQ(log_.Lines()[0].level, kLogDetail);
  // The version line is matched by a pattern because it carries a date and time that change from
  // one build to the next.
  EXPECT_THAT(log_.Lines()[0].message,
              MatchesRegex("MOKTA> release version compiled on [A-Z][a-z][a-z] [ 123][0-9] "
                           "[0-9][0-9][0-9][0-9] at time [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
  EXPECT_EQ(log_.Lines()[1], kNoInitFile);
  EXPECT_EQ(log_.Lines()[2], kInstalled);
}

TEST_F(LifecycleTest, ColdStartReadsTheInitFileBeforeOpening) {
  // The gap from the init file is in the channel before the port is configured.
  ScopedCurrentDir::Write("MOKTA05.INT", "IFG = 40\n");
  ASSERT_EQ(ColdStart("COM1"), 0);
  EXPECT_EQ(channel_.ifg, 40);
  EXPECT_THAT(Messages(kLogDetail), Contains("MOKTA> ReadInitFile() IFG = 40"));
}

TEST_F(LifecycleTest, ColdStartOpensAndConfiguresThePort) {
  ASSERT_EQ(ColdStart("COM1", 20, {19200, 7, 2, 1}), 0);
  EXPECT_EQ(channel_.portHandle, fake_.handle);
  EXPECT_STREQ(channel_.portSettings.portName, "COM1");
  EXPECT_EQ(channel_.portSettings.lineSettings.baudRate, 19200);
  EXPECT_EQ(channel_.portSettings.lineControlFlags, LORVANT_LCF_DEFAULT);
  EXPECT_THAT(fake_.Names(),
              ElementsAre("CreateFileA", "GetCommState", "SetCommTimeouts", "SetCommState",
                          "SetupComm", "GetCommTimeouts", "SetCommTimeouts"));
  EXPECT_THAT(ReadTimeoutsSet(), ElementsAre(1000, 200));
  EXPECT_EQ(fake_.lastSetState.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(fake_.lastSetState.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_THAT(Messages(kLogDetail), Contains(kOpened));
  EXPECT_EQ(log_.Lines().back(), kInstalled);
}

// A device's own handshake and error settings that the port keeps are named
// in one line, since a write or read that stalls on them is otherwise a
// mystery; a plain device gets no such line.
TEST_F(LifecycleTest, SettingsTheDeviceKeepsAreNamedOnOpening) {
  ASSERT_EQ(ColdStart("COM1"), 0);
  // A device with none of those settings gets no "keeps the device's" line.
  EXPECT_THAT(Messages(kLogDetail), Not(Contains(MatchesRegex(".*keeps the device's.*"))));

  // GetCommState returns the fake's dcb, so these three flags stand for a device's own settings,
  // and the line names them in this order.
  fake_.dcb.fOutxCtsFlow = 1;
  fake_.dcb.fOutX = 1;
  fake_.dcb.fAbortOnError = 1;
  log_.Clear();
  ASSERT_EQ(ColdStart("COM1"), 0);
  EXPECT_THAT(Messages(kLogDetail),
              Contains("MOKTA> OpenChannelPort() COM1 keeps the device's CTS output flow control, "
                       "XON/XOFF output flow control, abort on error"));
}

// Each port the driver holds keeps one request for a precise timer, taken
// when it opens and given back on every path that drops it.
TEST_F(LifecycleTest, EveryTimerRequestIsGivenBackWithItsPort) {
  struct Step {
    const char* what;
    // The action returns 0 when the step goes as intended; a step that expects a failure maps the
    // result 2 to 0.
    std::function<int32_t()> action;
    int requests;
  };
  // The steps share one channel and run in order, so each count depends on the steps before it. A
  // failed close keeps its request, since the handle is kept. A change whose open fails ends at 0,
  // because the old port was already closed. FailCall affects only one call, so the call after a
  // failed step succeeds.
  const std::vector<Step> steps = {
      {"ColdStart", [&] { return ColdStart("COM1"); }, 1},
      {"ColdStart again", [&] { return ColdStart("COM1"); }, 1},
      {"CloseCom", [&] { return Call(kCloseCom); }, 0},
      {"CloseCom while closed", [&] { return Call(kCloseCom); }, 0},
      {"ReOpenCom that fails",
       [&] {
         fake_.FailCall("CreateFileA");
         return Call(kReOpenCom) == 2 ? 0 : 1;
       },
       0},
      {"ReOpenCom", [&] { return Call(kReOpenCom); }, 1},
      {"ReOpenCom while open", [&] { return Call(kReOpenCom); }, 1},
      {"CloseCom that fails",
       [&] {
         fake_.FailCall("CloseHandle");
         return Call(kCloseCom) == 2 ? 0 : 1;
       },
       1},
      {"ChangeVpiParams to another port", [&] { return Change("COM2", 0, {}); }, 1},
      {"ChangeVpiParams that cannot open",
       [&] {
         fake_.FailCall("CreateFileA");
         return Change("COM3", 0, {}) == 2 ? 0 : 1;
       },
       0},
      {"ColdStart that cannot open",
       [&] {
         fake_.FailCall("CreateFileA");
         return ColdStart("COM4");
       },
       0},
      {"ColdStart over a port whose close fails",
       [&] {
         EXPECT_EQ(ColdStart("COM1"), 0);
         fake_.FailCall("CloseHandle");
         return ColdStart("COM1");
       },
       1},
      {"EndVpi", [&] { return Call(kEndVpi); }, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.action(), 0) << step.what;
    EXPECT_EQ(TimerRequests(), step.requests) << step.what;
  }
  // At the end, every begin has been matched by an end.
  EXPECT_EQ(fake_.preciseTimerBegins, fake_.preciseTimerEnds);
}

TEST_F(LifecycleTest, ColdStartThatCannotOpenStillSucceeds) {
  fake_.FailCall("CreateFileA");
  // A failed open still lets ColdStart return 0, with an operator-level error, and the
  // installation line is still the last line.
  ASSERT_EQ(ColdStart("COM7"), 0);
  EXPECT_EQ(channel_.portHandle, nullptr);
  EXPECT_THAT(Messages(kLogOperator),
              ElementsAre("MOKTA> ColdStart() error opening COM port",
                          "MOKTA> OpenChannelPort() port 'COM7' did not open: A device attached "
                          "to the system is not functioning (error 31)"));
  EXPECT_EQ(log_.Lines().back(), kInstalled);
}

TEST_F(LifecycleTest, ReplyTimeoutsThatAreNotPositiveNeverDisableTheReadTimeout) {
  for (const int32_t timeout : {0, -1, -50}) {
    fake_.calls.clear();
    fake_.timeouts = {};
    SetShutdownFlag(0);
    ASSERT_EQ(ColdStart("COM1", timeout), 0);
    EXPECT_EQ(channel_.replyTimeout, timeout);
    // A reply timeout of 0 or below is stored as given, but the read total timeout constant stays
    // at 1000 rather than becoming 0.
    EXPECT_EQ(fake_.timeouts.ReadTotalTimeoutConstant, 1000u) << timeout;
    ASSERT_EQ(Call(kCloseCom), 0);
  }
}

TEST_F(LifecycleTest, ColdStartTakesAtMostElevenCharactersOfAName) {
  ColdStartRecord record{};
  // The driver copies at most 11 characters, so CreateFileA gets 11 'A's even though the array
  // holds no terminator.
  std::memset(record.portName, 'A', sizeof(record.portName));  // no terminator
  record.portInUse = 1;
  record.replyTimeout = 10;
  ASSERT_EQ(Call(kColdStart, &record), 0);
  EXPECT_EQ(fake_.CallsOf("CreateFileA").at(0).text, std::string(11, 'A'));
}

TEST_F(LifecycleTest, ASecondColdStartClosesThePortTheChannelStillHolds) {
  StartOpen();
  ASSERT_EQ(ColdStart("COM1"), 0);
  // The second ColdStart closes the handle it already holds before it opens again.
  EXPECT_THAT(fake_.Names(),
              ElementsAre("CloseHandle", "CreateFileA", "GetCommState", "SetCommTimeouts",
                          "SetCommState", "SetupComm", "GetCommTimeouts", "SetCommTimeouts"));
  EXPECT_EQ(channel_.portHandle, fake_.handle);
}

TEST_F(LifecycleTest, AFirstColdStartNeverClosesWhatTheHostsMemoryHeld) {
  ASSERT_NE(channel_.portHandle, nullptr);  // 0xA5A5...
  ASSERT_EQ(ColdStart(""), 0);
  // The driver's own port record, cleared by Unrecord, decides whether there is anything to close;
  // the 0xA5 bytes in portHandle are never closed.
  EXPECT_THAT(fake_.CallsOf("CloseHandle"), IsEmpty());
}

// ---- WarmStart, CloseCom, EndVpi -----------------------------------------

TEST_F(LifecycleTest, WarmStartPurgesAnOpenPort) {
  StartOpen();
  // Three bytes wait unread, and the purge must empty them.
  fake_.input = {1, 2, 3};
  ASSERT_EQ(Call(kWarmStart), 0);
  EXPECT_THAT(fake_.input, IsEmpty());
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> WarmStart()"}));

  ASSERT_EQ(ColdStart(""), 0);
  fake_.calls.clear();
  log_.Clear();
  ASSERT_EQ(Call(kWarmStart), 0);
  // With no port, WarmStart makes no serial calls but still logs its line.
  EXPECT_THAT(fake_.calls, IsEmpty());
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> WarmStart()"}));
}

TEST_F(LifecycleTest, WarmStartOnInputThatNeverStopsPurgesForTwoSecondsAndSaysSo) {
  StartOpen();
  log_.Clear();
  // The fake keeps input arriving; the purge gives up after 2000 ms and logs that before
  // WarmStart's own line.
  fake_.endlessInputMs = 44;
  ASSERT_EQ(Call(kWarmStart), 0);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(LogLine{kLogDetail,
                          "MOKTA> WarmStart() ComPurgeInput() input still arriving after 2000 ms"},
                  LogLine{kLogDetail, "MOKTA> WarmStart()"}));
}

TEST_F(LifecycleTest, CloseComClosesOnceAndQuietly) {
  StartOpen();
  ASSERT_EQ(Call(kCloseCom), 0);
  EXPECT_EQ(channel_.portHandle, nullptr);
  // Once the handle is null, a second CloseCom calls nothing and logs nothing.
  ASSERT_EQ(Call(kCloseCom), 0);
  EXPECT_THAT(fake_.Names(), ElementsAre("CloseHandle"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(LifecycleTest, AFailedCloseKeepsTheHandle) {
  StartOpen();
  fake_.FailCall("CloseHandle");
  ASSERT_EQ(Call(kCloseCom), 2);
  // After a failed close the handle is kept, so a later CloseCom or EndVpi can try again.
  EXPECT_EQ(channel_.portHandle, fake_.handle);
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> CloseCom() exited 2"}));
}

TEST_F(LifecycleTest, EndVpiClosesAndEndsTheDriver) {
  ASSERT_EQ(ColdStart(""), 0);
  log_.Clear();
  ASSERT_EQ(Call(kEndVpi), 0);
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> EndVpi() exited, 0"}));
  // The flag stays set until the fixture's destructor clears it.
  EXPECT_EQ(ShutdownFlag(), 1);
  // From now on nothing is read and every request is answered with 0.
  EXPECT_EQ(Call(kReOpenCom), 0);
  EXPECT_EQ(Call(kGetVpiInfo), 0);
  EXPECT_THAT(fake_.calls, IsEmpty());
}

TEST_F(LifecycleTest, EndVpiReportsAFailedClose) {
  StartOpen();
  fake_.FailCall("CloseHandle");
  // The failed close is logged and passes 2 through as EndVpi's own result.
  ASSERT_EQ(Call(kEndVpi), 2);
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> CloseCom() exited 2"},
                                        LogLine{kLogDetail, "MOKTA> EndVpi() exited, 2"}));
}

// ---- ReOpenCom -------------------------------------------------------------

TEST_F(LifecycleTest, ReOpenComOpensWithTheContextsSettings) {
  StartOpen();
  ASSERT_EQ(Call(kCloseCom), 0);
  fake_.calls.clear();
  ASSERT_EQ(Call(kReOpenCom), 0);
  EXPECT_EQ(channel_.portHandle, fake_.handle);
  // ReOpenCom reuses the name, line settings and reply timeout stored in the context; 200 comes
  // from the reply timeout of 20.
  EXPECT_EQ(fake_.CallsOf("CreateFileA").at(0).text, "COM1");
  EXPECT_EQ(fake_.lastSetState.BaudRate, 19200u);
  EXPECT_THAT(ReadTimeoutsSet(), ElementsAre(1000, 200));
  EXPECT_THAT(log_.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> ReOpenCom() File handle 90"},
                                        LogLine{kLogDetail, "MOKTA> ReOpenCom() exited 0"}));
}

TEST_F(LifecycleTest, ReOpenComThatCannotOpenKeepsWhatTheChannelHeld) {
  StartOpen();
  fake_.FailCall("CreateFileA");  // the device is held already
  fake_.lastError = ERROR_ACCESS_DENIED;
  fake_.lastErrorText = "Access is denied.\r\n";
  ASSERT_EQ(Call(kReOpenCom), 2);
  // The handle the channel already held is kept. The system text loses its final period and CRLF:
  // "Access is denied.\r\n" is logged as "Access is denied (error 5)".
  EXPECT_EQ(channel_.portHandle, fake_.handle);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(LogLine{kLogOperator, "MOKTA> ReOpenCom() open COM port failed, exited 2"},
                  LogLine{kLogOperator,
                          "MOKTA> OpenChannelPort() port 'COM1' did not open: Access is denied "
                          "(error 5)"}));
}

TEST_F(LifecycleTest, ReOpenComOnAChannelWithoutAPortNeverUsesTheHostsMemory) {
  ASSERT_EQ(ColdStart(""), 0);
  fake_.FailCall("CreateFileA");
  ASSERT_EQ(Call(kReOpenCom), 2);
  // After ColdStart("") the stored name is empty, so CreateFileA gets "" rather than the context's
  // 0xA5 bytes.
  EXPECT_EQ(fake_.CallsOf("CreateFileA").at(0).text, "");
}

// ---- ChangeVpiParams -------------------------------------------------------

TEST_F(LifecycleTest, ChangeToTheSameNameWhileOpenIsRefusedButKeepsTheNewSettings) {
  StartOpen();
  fake_.FailCall("CreateFileA");
  ASSERT_EQ(Change("COM1", 30, {4800, 8, 0, 0}), 2);
  // With the same name, the driver tries the open before any close, so the old port is left
  // untouched.
  EXPECT_THAT(fake_.Names(), ElementsAre("CreateFileA", "GetLastError", "DescribeLastError"));
  EXPECT_EQ(channel_.portHandle, fake_.handle);
  // The new reply timeout and baud rate are stored even though the open failed.
  EXPECT_EQ(channel_.replyTimeout, 30);
  EXPECT_EQ(channel_.portSettings.lineSettings.baudRate, 4800);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(LogLine{kLogDetail, "MOKTA> ChangeVpiParams() open new COM port failed"},
                          LogLine{kLogDetail,
                                  "MOKTA> OpenChannelPort() port 'COM1' did not open: A device "
                                  "attached to the system is not functioning (error 31)"}));

  // Closing and reopening then applies them.
  fake_.calls.clear();
  ASSERT_EQ(Call(kCloseCom), 0);
  ASSERT_EQ(Call(kReOpenCom), 0);
  EXPECT_EQ(fake_.lastSetState.BaudRate, 4800u);
  // 300 is the stored reply timeout of 30 times ten.
  EXPECT_THAT(ReadTimeoutsSet(), ElementsAre(1000, 300));
}

TEST_F(LifecycleTest, ChangeToAnotherNameClosesTheOldPortFirst) {
  StartOpen();
  ASSERT_EQ(Change("COM2", 5, {0, 0, 0, 0}), 0);
  EXPECT_EQ(fake_.Names().front(), "CloseHandle");
  EXPECT_EQ(fake_.CallsOf("CreateFileA").at(0).text, "COM2");
  EXPECT_EQ(fake_.lastSetState.BaudRate, 19200u);  // baud rate 0 keeps all four settings
  EXPECT_EQ(fake_.lastSetState.ByteSize, 7);
  // 50 comes from the new reply timeout of 5.
  EXPECT_THAT(ReadTimeoutsSet(), ElementsAre(1000, 50));
  EXPECT_THAT(log_.Lines(),
              ElementsAre(LogLine{kLogDetail, "MOKTA> ChangeVpiParams() File handle 90"}));
}

TEST_F(LifecycleTest, ChangeComparesNamesWithLetterCase) {
  StartOpen("COM1");
  // "com1" counts as another name than "COM1", so the old port is closed first.
  ASSERT_EQ(Change("com1", -1, {0, 0, 0, 0}), 0);
  EXPECT_EQ(fake_.Names().front(), "CloseHandle");
}

TEST_F(LifecycleTest, ChangeWhileClosedTakesOnlyTheName) {
  StartOpen();
  ASSERT_EQ(Call(kCloseCom), 0);
  fake_.calls.clear();
  ASSERT_EQ(Change("COM3", -1, {0, 8, 0, 0}), 0);
  // While the port is closed, the change opens COM3 with the settings the context already had. The
  // reply timeout of -1 and the byte size of 8 are ignored, and nothing is closed.
  EXPECT_EQ(channel_.replyTimeout, 20);
  EXPECT_THAT(fake_.CallsOf("CloseHandle"), IsEmpty());
  EXPECT_EQ(fake_.lastSetState.BaudRate, 19200u);
  EXPECT_EQ(fake_.lastSetState.Parity, ODDPARITY);
  EXPECT_EQ(fake_.lastSetState.ByteSize, 7);
  EXPECT_THAT(ReadTimeoutsSet(), ElementsAre(1000, 200));
}

TEST_F(LifecycleTest, AFailedCloseDuringAChangeLeavesTheOldHandle) {
  StartOpen();
  fake_.FailCall("CloseHandle");
  fake_.FailCall("CreateFileA");
  // The close fails, so the old handle stays, and the failed open then makes the result 2.
  ASSERT_EQ(Change("COM2", 0, {0, 0, 0, 0}), 2);
  EXPECT_EQ(channel_.portHandle, fake_.handle);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(LogLine{kLogDetail, "MOKTA> CloseCom() exited 2"},
                          LogLine{kLogDetail, "MOKTA> ChangeVpiParams() open new COM port failed"},
                          LogLine{kLogDetail,
                                  "MOKTA> OpenChannelPort() port 'COM2' did not open: A device "
                                  "attached to the system is not functioning (error 31)"}));
}

TEST_F(LifecycleTest, ChangeOnAChannelWithoutAPortOpensWithTheDefaultSettings) {
  ASSERT_EQ(ColdStart(""), 0);
  ASSERT_EQ(Change("COM4", 0, {0, 0, 0, 0}), 0);
  // A context that never had a port takes the driver's defaults, the same ones GetVpiInfo reports,
  // when the new baud rate is 0.
  EXPECT_EQ(fake_.lastSetState.BaudRate, 9600u);
  EXPECT_EQ(fake_.lastSetState.ByteSize, 8);
  EXPECT_EQ(fake_.lastSetState.Parity, EVENPARITY);
  EXPECT_EQ(fake_.lastSetState.fDtrControl, DTR_CONTROL_ENABLE);
}

// ---- A port that does not open ---------------------------------------------

// Each operation that opens a port logs its own line as it always has, and
// after it, at the same level, the port's name, the step that failed and the
// system's words for the error with its code, read right after the call that
// failed.
enum class Opener { kColdStart, kReOpenCom, kChangeVpiParams };

struct OpenerCase {
  const char* name;
  Opener opener;
  // ColdStart and ReOpenCom log at operator level, ChangeVpiParams at detail level, and the port's
  // line follows at the same level.
  int level;
  std::string line;  // the operation's own
};

struct OpenFailureCase {
  const char* name;
  const char* failing;  // the call the fake fails
  DWORD code;
  std::string text;    // as the system words it
  std::string logged;  // the line after the port's name
};

const OpenerCase kOpeners[] = {
    {"ColdStart", Opener::kColdStart, kLogOperator, "MOKTA> ColdStart() error opening COM port"},
    {"ReOpenCom", Opener::kReOpenCom, kLogOperator,
     "MOKTA> ReOpenCom() open COM port failed, exited 2"},
    {"ChangeVpiParams", Opener::kChangeVpiParams, kLogDetail,
     "MOKTA> ChangeVpiParams() open new COM port failed"},
};

// The wording follows the step that failed: CreateFileA and SetCommTimeouts give "did not open",
// GetCommState gives "is not a serial port", and SetCommState gives "refused the line settings".
// Text left empty after trimming becomes "unknown error", and the code is printed as unsigned
// decimal: 0xE0001234 is 3758101044.
const OpenFailureCase kOpenFailures[] = {
    {"Missing", "CreateFileA", ERROR_FILE_NOT_FOUND,
     "The system cannot find the file specified.\r\n",
     "did not open: The system cannot find the file specified (error 2)"},
    {"Busy", "CreateFileA", ERROR_ACCESS_DENIED, "Access is denied.\r\n",
     "did not open: Access is denied (error 5)"},
    {"NotASerialPort", "GetCommState", ERROR_INVALID_FUNCTION, "Incorrect function.\r\n",
     "is not a serial port: Incorrect function (error 1)"},
    {"TimeoutsRefused", "SetCommTimeouts", ERROR_GEN_FAILURE,
     "A device attached to the system is not functioning.\r\n",
     "did not open: A device attached to the system is not functioning (error 31)"},
    {"SettingsRefused", "SetCommState", ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n",
     "refused the line settings: The parameter is incorrect (error 87)"},
    {"NoWordsForTheCode", "CreateFileA", 0xE0001234, "\r\n",
     "did not open: unknown error (error 3758101044)"},
};

class PortFailureTest
    : public LifecycleTest,
      public ::testing::WithParamInterface<std::tuple<OpenerCase, OpenFailureCase>> {
 protected:
  // Gets the channel to where the operation opens COM7, then fails the call.
  int32_t OpenWithFailure(const OpenerCase& opener, const OpenFailureCase& failure) {
    int32_t result = -1;
    // ReOpenCom needs a stored name, so COM7 is opened and then closed first. ChangeVpiParams
    // needs a channel without a port, so that COM7 is a new name.
    if (opener.opener == Opener::kReOpenCom) {
      EXPECT_EQ(ColdStart("COM7"), 0);
      EXPECT_EQ(Call(kCloseCom), 0);
    } else if (opener.opener == Opener::kChangeVpiParams) {
      EXPECT_EQ(ColdStart(""), 0);
    }
    fake_.calls.clear();
    log_.Clear();
    // The failure and the error are armed only after setup, so the setup's own calls succeed.
    fake_.FailCall(failure.failing);
    fake_.lastError = failure.code;
    fake_.lastErrorText = failure.text;
    switch (opener.opener) {
      case Opener::kColdStart:
        result = ColdStart("COM7");
        break;
      case Opener::kReOpenCom:
        result = Call(kReOpenCom);
        break;
      case Opener::kChangeVpiParams:
        result = Change("COM7", 0, {9600, 8, 2, 0});
        break;
    }
    return result;
  }
};

TEST_P(PortFailureTest, TheOperationsLineIsFollowedByThePortAndTheSystemsReason) {
  const auto& [opener, failure] = GetParam();
  const int32_t result = OpenWithFailure(opener, failure);
  // Only ColdStart returns 0 on a failed open; the other two return 2.
  EXPECT_EQ(result, opener.opener == Opener::kColdStart ? 0 : 2);
  EXPECT_EQ(channel_.portHandle, nullptr);

  const std::vector<LogLine>& lines = log_.Lines();
  // The operation's own line is found first, and the line right after it must name the port.
  const auto own = std::find(lines.begin(), lines.end(), LogLine{opener.level, opener.line});
  ASSERT_NE(own, lines.end());
  ASSERT_NE(own + 1, lines.end());
  EXPECT_EQ(*(own + 1),
            (LogLine{opener.level, "MOKTA> OpenChannelPort() port 'COM7' " + failure.logged}));
  // The error is read before a device that opened is closed again.
  const std::vector<std::string> names = fake_.Names();
  const auto read = std::find(names.begin(), names.end(), "GetLastError");
  ASSERT_NE(read, names.end());
  // GetLastError comes straight after the failing call and is followed by DescribeLastError, so
  // the code is read before any later call can overwrite it.
  EXPECT_EQ(*(read - 1), failure.failing);
  EXPECT_EQ(*(read + 1), "DescribeLastError");
}

// Combine makes 3 × 6 = 18 cases, each named after its operation and its failure.
INSTANTIATE_TEST_SUITE_P(Openers, PortFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kOpeners),
                                            ::testing::ValuesIn(kOpenFailures)),
                         [](const auto& testInfo) {
                           return std::string(std::get<0>(testInfo.param).name) + "_" +
                                  std::get<1>(testInfo.param).name;
                         });

// A context whose port name has no terminator (a ReOpenCom before any
// ColdStart: the host's memory) asks nothing of the system, and the line
// shows no more than the name's 11 characters.
TEST_F(LifecycleTest, AnUnterminatedPortNameIsNamedWithinItsBytes) {
  ASSERT_EQ(Call(kReOpenCom), 2);
  EXPECT_THAT(fake_.calls, IsEmpty());
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(
          LogLine{kLogOperator, "MOKTA> ReOpenCom() open COM port failed, exited 2"},
          LogLine{kLogOperator, "MOKTA> OpenChannelPort() port '" + std::string(11, '\xA5') +
                                    "' did not open: the name has no terminator "
                                    "(error 123)"}));
}

TEST_F(LifecycleTest, OperationsWithoutAContextAreRefused) {
  for (const uint32_t code : {kColdStart, kWarmStart, kReOpenCom, kChangeVpiParams}) {
    ColdStartRecord record{};
    VpiRequest request{nullptr, code, 0, 0, &record};
    // Each of these codes returns 2 without a context.
    EXPECT_EQ(VpiMain(&request), 2) << code;
  }
  VpiRequest close{nullptr, kCloseCom, 0, 0, nullptr};
  // CloseCom without a context returns 0 and makes no serial call.
  EXPECT_EQ(VpiMain(&close), 0);
  EXPECT_THAT(fake_.calls, IsEmpty());
}

}  // namespace
}  // namespace lorvant
