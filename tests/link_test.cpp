// The link layer against the scripted fake: the block check character, the
// order of Send's calls whatever fails, Receive's classification and its
// bound, and the gap wait on an injected clock.

#include "link/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kyrpro/kyrpro.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/fake_serial.h"
#include "support/log_capture.h"
#include "support/scripted_channel.h"

namespace lorvant::link {
namespace {

using ::lorvant::testing::Bytes;
using ::lorvant::testing::FakeCall;
using ::lorvant::testing::FakeSerial;
using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;
using ::lorvant::testing::ScriptedChannel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- ComputeBcc ------------------------------------------------------------

struct BccCase {
  const char* name;
  Bytes range;
  uint8_t bcc;
};

class BccTest : public ::testing::TestWithParam<BccCase> {};

TEST_P(BccTest, IsTheXorWithBitSevenSet) {
  EXPECT_EQ(ComputeBcc(GetParam().range), GetParam().bcc);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, BccTest,
    ::testing::Values(BccCase{"OneByte", {0x81}, 0x81}, BccCase{"Digits", {0x31, 0x32, 0x33}, 0xB0},
                      BccCase{"Empty", {}, 0x80}, BccCase{"ReadRequest", {0x81, 0x85}, 0x84},
                      BccCase{"BlockRequest", {0x92, 0x8A, 0x89}, 0x91},
                      BccCase{"WriteFrame", {0x85, 0x80, 0x82, 0xAC, 0x03}, 0xA8},
                      BccCase{"ReplyBlock", {0x85, 0x80, 0x81, 0x82, 0x03}, 0x85}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- Send ------------------------------------------------------------------

// Log lines recorded as calls of the fake, so a test sees them in order with
// the Win32 calls.
class LogIntoTrace {
 public:
  explicit LogIntoTrace(FakeSerial& fake) { KyrSetLogSink(Record, &fake); }
  ~LogIntoTrace() { KyrSetLogSink(nullptr, nullptr); }
  LogIntoTrace(const LogIntoTrace&) = delete;
  LogIntoTrace& operator=(const LogIntoTrace&) = delete;

 private:
  // The level, and the fake clock when the line was logged.
  static void Record(void* fake, int level, const char* message) {
    auto* serial = static_cast<FakeSerial*>(fake);
    serial->Record("err", {level, serial->nowMs}, message);
  }
};

// A call as "Name(arg,...)" without the handle, or "err: message". Reads and
// writes show only their count.
std::string Show(const FakeCall& call) {
  std::string shown;
  if (call.name == "err") {
    shown.append("err: ").append(call.text);
    return shown;
  }
  std::size_t first = call.name == "Sleep" ? 0 : 1;
  std::size_t end = call.args.size();
  if (call.name == "ReadFile" || call.name == "WriteFile") {
    end = 2;
  }
  shown.append(call.name).append("(");
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) {
      shown.append(",");
    }
    shown.append(std::to_string(call.args[i]));
  }
  shown.append(")");
  return shown;
}

class SendTest : public ::testing::Test {
 protected:
  std::vector<std::string> Trace() const {
    std::vector<std::string> shown;
    for (const FakeCall& call : line.fake.calls) {
      shown.push_back(Show(call));
    }
    return shown;
  }

  Result SendFrame() { return Send(frame, line.channel); }

  ScriptedChannel line;
  LogIntoTrace log{line.fake};
  const std::array<uint8_t, 5> frame{0x04, 0x81, 0x85, 0x84, 0x05};
};

TEST_F(SendTest, WithoutGapRaisesRtsAtOnceAndHoldsItAfterTheDrain) {
  EXPECT_EQ(SendFrame(), kLinkOk);
  EXPECT_THAT(Trace(), ElementsAre("EscapeCommFunction(3)", "ClearCommError()", "WriteFile(5)",
                                   "ClearCommError()", "Sleep(16)", "EscapeCommFunction(4)"));
  EXPECT_EQ(line.fake.sent, Bytes(frame.begin(), frame.end()));
}

TEST_F(SendTest, WaitsTheGapFirstAndPollsTheOutputQueueUntilEmpty) {
  line.channel.ifg = 12;
  line.fake.input = {0x55, 0x55};  // stale input, purged before the write
  line.fake.onWrite = [this](auto) { line.fake.outQueue = {5, 2}; };
  EXPECT_EQ(SendFrame(), kLinkOk);
  EXPECT_THAT(Trace(),
              ElementsAre("Sleep(12)", "EscapeCommFunction(3)", "ClearCommError()",
                          "GetCommTimeouts()", "SetCommTimeouts(0,0,50,0,0)", "ReadFile(512)",
                          "GetCommTimeouts()", "SetCommTimeouts(0,0,100,0,0)", "WriteFile(5)",
                          "ClearCommError()", "Sleep(1)", "ClearCommError()", "Sleep(1)",
                          "ClearCommError()", "Sleep(16)", "EscapeCommFunction(4)"));
  EXPECT_THAT(line.fake.input, IsEmpty());
}

// RTS stays up for one drain poll and then until the frame and one character
// more have had time to leave the UART after the queue was found empty, and
// never less than 15 ms: at 9600 baud and above the 15 ms cover every frame.
// The poll and the hold are one sleep, so that it wakes late only once.
TEST_F(SendTest, RtsIsHeldForTheFramesTimeOnTheLine) {
  struct Case {
    LineSettings line;
    std::size_t frameSize;
    int64_t holdMs;
  };
  for (const Case& c : {
           Case{{9600, 8, 0, 2}, 5, 15},                  // 6 characters of 11 bits: 6.9 ms
           Case{{9600, 8, 0, 2}, 10, 15},                 // the longest frame: 12.6 ms
           Case{{19200, 8, 0, 2}, 10, 15},                //
           Case{{4800, 8, 0, 2}, 10, 26},                 // 25.2 ms
           Case{{4800, 8, 0, 2}, 5, 15},                  // 13.8 ms
           Case{{1200, 8, 0, 0}, 5, 50},                  // 6 characters of 10 bits
           Case{{1200, 7, 1, 1}, 10, 97},                 // 11 characters of 10.5 bits: 96.3 ms
           Case{{300, 8, 2, 2}, 10, 440},                 // 11 characters of 12 bits
           Case{{110, 8, 0, 2}, 1, 200},                  // an ACK: 2 characters of 11 bits
           Case{{9600, 0x0108, 0x0100, 0x0100}, 10, 15},  // high bytes ignored
           Case{{0, 8, 0, 2}, 10, 15},                    // no known rate: the fixed hold
       }) {
    line.fake.calls.clear();
    line.channel.portSettings.lineSettings = c.line;
    const std::vector<uint8_t> sent(c.frameSize, 0x81);
    EXPECT_EQ(Send(sent, line.channel), kLinkOk);
    const auto trace = Trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(RtsHoldMs(c.frameSize, c.line), c.holdMs);
    EXPECT_EQ(trace.at(trace.size() - 2), "Sleep(" + std::to_string(1 + c.holdMs) + ")")
        << c.line.baudRate << " baud, " << c.frameSize << " bytes";
    EXPECT_EQ(trace.back(), "EscapeCommFunction(4)");
  }
}

TEST_F(SendTest, AShortWriteIsReportedOnlyAfterRtsIsDown) {
  line.fake.writeLimits = {3};
  EXPECT_EQ(SendFrame(), kLinkFailed);
  EXPECT_THAT(Trace(), ElementsAre("EscapeCommFunction(3)", "ClearCommError()", "WriteFile(5)",
                                   "ClearCommError()", "Sleep(16)", "EscapeCommFunction(4)",
                                   "err: MOKTA> Send() Unable to send message."));
}

TEST_F(SendTest, AFailedWriteStillDropsRts) {
  line.fake.FailCall("WriteFile");
  EXPECT_EQ(SendFrame(), kLinkFailed);
  const std::vector<std::string> trace = Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], "EscapeCommFunction(4)");
  EXPECT_EQ(trace.back(), "err: MOKTA> Send() Unable to send message.");
}

TEST_F(SendTest, OnADeviceWithoutModemLinesTheResultDependsOnlyOnTheWrite) {
  line.fake.FailAlways("EscapeCommFunction");
  line.fake.FailAlways("ClearCommError");
  EXPECT_EQ(SendFrame(), kLinkOk);
  std::vector<std::string> messages;
  for (const FakeCall& call : line.fake.CallsOf("err")) {
    messages.push_back(call.text);
  }
  EXPECT_THAT(messages, ElementsAre("MOKTA> Send() EscapeCommFunction() failed",
                                    "MOKTA> Send() ClearCommError() failed",
                                    "MOKTA> Send() EscapeCommFunction() failed"));
  EXPECT_EQ(line.fake.sent.size(), frame.size());
}

TEST_F(SendTest, AFailedStatusCallEndsTheDrainAndRtsIsStillHeld) {
  line.fake.onWrite = [this](auto) {
    line.fake.outQueue = {3};
    line.fake.FailCall("ClearCommError", 2);
  };
  EXPECT_EQ(SendFrame(), kLinkOk);
  EXPECT_THAT(Trace(), ElementsAre("EscapeCommFunction(3)", "ClearCommError()", "WriteFile(5)",
                                   "ClearCommError()", "Sleep(1)", "ClearCommError()",
                                   "err: MOKTA> Send() ClearCommError() failed", "Sleep(15)",
                                   "EscapeCommFunction(4)"));
}

// An output queue that never empties (output flow control held off, a stuck
// device driver) holds the send no longer than the frame's time on the line
// and 1 s, measured on the clock from the write: then what is left of the
// frame is discarded and the frame fails as a failed write does, with RTS
// dropped after the usual hold. The discard comes before the hold and the
// drop, not after: bytes still queued when RTS drops could leave on a line
// nobody listens to for them, or on top of the next frame.
TEST_F(SendTest, AnOutputQueueThatNeverEmptiesFailsTheFrameAfterItsTimeOnTheLineAndOneSecond) {
  struct Case {
    const char* what;
    LineSettings line;
    std::size_t frameSize;
    int64_t limitMs;
    int64_t sleepMovesMs;  // how far each sleep moves the clock
    int64_t holdMs;
  };
  for (const Case& c : {
           Case{"9600 8E1, 5 bytes", {9600, 8, 2, 0}, 5, 1006, 1, 15},  // 5.7 ms on the line
           Case{"1200 8N1, 10 bytes", {1200, 8, 0, 0}, 10, 1084, 1, 92},
           Case{"110 8N2, 10 bytes", {110, 8, 0, 2}, 10, 2000, 1, 1100},
           Case{"no known rate", {0, 8, 0, 2}, 5, 1000, 1, 15},
           Case{"coarse sleeps", {9600, 8, 2, 0}, 5, 1006, 16, 15},  // a 1 ms sleep lasts 16 ms
       }) {
    SCOPED_TRACE(c.what);
    line.fake.calls.clear();
    line.fake.sleepAdvance.assign(10'000, c.sleepMovesMs);
    line.channel.portSettings.lineSettings = c.line;
    EXPECT_EQ(DrainLimitMs(c.frameSize, c.line), c.limitMs);
    int64_t writtenAt = 0;
    line.fake.onWrite = [&](auto) {
      writtenAt = line.fake.nowMs;
      line.fake.outQueueStuck = 40;
    };
    const std::vector<uint8_t> sent(c.frameSize, 0x81);
    EXPECT_EQ(Send(sent, line.channel), kLinkFailed);

    const std::vector<FakeCall> logged = line.fake.CallsOf("err");
    ASSERT_EQ(logged.size(), 3u);
    const int64_t waited = logged[0].args.at(1) - writtenAt;
    EXPECT_GE(waited, c.limitMs);
    EXPECT_LT(waited, c.limitMs + c.sleepMovesMs) << "overran the bound by a poll or more";
    EXPECT_EQ(logged[0].text,
              "MOKTA> Send() output queue did not drain in " + std::to_string(waited) + " ms");
    EXPECT_EQ(logged[1].text,
              "MOKTA> Send() output queue discarded after " + std::to_string(waited) + " ms");
    EXPECT_EQ(logged[0].args.at(0), kLogDetail);
    EXPECT_EQ(logged[1].args.at(0), kLogDetail);
    const std::vector<FakeCall> purges = line.fake.CallsOf("PurgeComm");
    ASSERT_EQ(purges.size(), 1u);
    EXPECT_EQ(purges[0].args.at(0), reinterpret_cast<intptr_t>(line.fake.handle));
    EXPECT_EQ(purges[0].args.at(1), PURGE_TXABORT | PURGE_TXCLEAR);
    const auto trace = Trace();
    ASSERT_GE(trace.size(), 6u);
    EXPECT_THAT(std::vector(trace.end() - 6, trace.end()),
                ElementsAre("err: " + logged[0].text, "PurgeComm(5)", "err: " + logged[1].text,
                            "Sleep(" + std::to_string(c.holdMs) + ")", "EscapeCommFunction(4)",
                            "err: MOKTA> Send() Unable to send message."));
  }
}

// A device that refuses the discard is named in the log; the frame fails as
// before and RTS is still held and dropped.
TEST_F(SendTest, ARefusedDiscardIsLoggedAndTheFrameStillFails) {
  line.fake.onWrite = [this](auto) { line.fake.outQueueStuck = 40; };
  line.fake.FailAlways("PurgeComm");
  EXPECT_EQ(SendFrame(), kLinkFailed);
  const auto trace = Trace();
  ASSERT_GE(trace.size(), 6u);
  EXPECT_THAT(std::vector(trace.end() - 6, trace.end()),
              ElementsAre("err: MOKTA> Send() output queue did not drain in 1000 ms",
                          "PurgeComm(5)", "err: MOKTA> Send() PurgeComm() failed", "Sleep(15)",
                          "EscapeCommFunction(4)", "err: MOKTA> Send() Unable to send message."));
}

// A queue that empties at the last look within the bound is a frame sent; one
// look later, it is not. At 9600 baud a 5-byte frame has 1006 ms: with 1 ms
// polls that is 1006 looks.
TEST_F(SendTest, TheLastLookWithinTheBoundStillCounts) {
  line.channel.portSettings.lineSettings = {9600, 8, 2, 0};
  for (const std::size_t busyLooks : {1005u, 1006u}) {
    line.fake.calls.clear();
    line.fake.onWrite = [&](auto) { line.fake.outQueue.assign(busyLooks, 1); };
    EXPECT_EQ(SendFrame(), busyLooks < 1006 ? kLinkOk : kLinkFailed) << busyLooks;
    EXPECT_EQ(line.fake.CallsOf("ClearCommError").size(),
              1 + std::min<std::size_t>(busyLooks + 1, 1006))
        << busyLooks;
    line.fake.outQueue.clear();
  }
}

// A clock set back while the queue is polled neither ends the wait at once
// nor stretches it: the bound is measured again from the new reading.
TEST_F(SendTest, AClockSetBackDuringTheDrainRestartsItsMeasurement) {
  line.fake.onWrite = [this](auto) { line.fake.outQueueStuck = 40; };
  line.fake.nowMs = 5'000'000;
  line.fake.sleepAdvance = {-3'600'000};
  EXPECT_EQ(SendFrame(), kLinkFailed);
  const std::vector<FakeCall> logged = line.fake.CallsOf("err");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].text, "MOKTA> Send() output queue did not drain in 1000 ms");
  EXPECT_EQ(logged[0].args.at(1), 5'000'000 - 3'600'000 + 1000);
}

// Input that never stops (a babbling instrument) is purged for 2 s at most;
// then the frame goes out all the same.
TEST_F(SendTest, InputThatNeverStopsIsPurgedForTwoSecondsAndTheFrameStillGoesOut) {
  line.fake.endlessInputMs = 44;  // 512 bytes at 115200 baud
  EXPECT_EQ(SendFrame(), kLinkOk);
  const std::vector<FakeCall> logged = line.fake.CallsOf("err");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text, "MOKTA> Send() ComPurgeInput() input still arriving after 2000 ms");
  EXPECT_EQ(logged[0].args.at(0), kLogDetail);
  EXPECT_EQ(line.fake.CallsOf("ReadFile").size(), 46u);  // 46 * 44 ms: 2024 ms
  EXPECT_EQ(line.fake.sent, Bytes(frame.begin(), frame.end()));
  EXPECT_EQ(Trace().back(), "EscapeCommFunction(4)");
}

// ---- Receive ---------------------------------------------------------------

struct ReceiveCase {
  const char* name;
  Bytes input;
  uint8_t endCharacter;
  Result result;
  uint16_t length;  // checked with result 0
  std::size_t reads;
  std::vector<std::string> log;
};

class ReceiveTest : public ::testing::TestWithParam<ReceiveCase> {
 protected:
  ScriptedChannel line;
  LogCapture log;
};

TEST_P(ReceiveTest, ClassifiesByTheFirstByteAndReadsByteByByte) {
  const ReceiveCase& c = GetParam();
  line.fake.input.assign(c.input.begin(), c.input.end());
  uint16_t length = 0xBEEF;
  EXPECT_EQ(Receive(line.channel.replyBuffer, &length, line.channel.portHandle, c.endCharacter),
            c.result);
  if (c.result == kLinkOk) {
    EXPECT_EQ(length, c.length);
    const std::size_t stored = std::min<std::size_t>(c.length, c.input.size());
    EXPECT_TRUE(std::equal(c.input.begin(), c.input.begin() + static_cast<long>(stored),
                           std::begin(line.channel.replyBuffer)));
  } else {
    EXPECT_EQ(length, 0xBEEF);
  }
  const std::vector<FakeCall> reads = line.fake.CallsOf("ReadFile");
  EXPECT_EQ(reads.size(), c.reads);
  for (const FakeCall& read : reads) {
    EXPECT_EQ(read.args.at(1), 1) << "one byte per read";
  }
  std::vector<std::string> messages;
  for (const LogLine& logged : log.Lines()) {
    EXPECT_EQ(logged.level, kLogDetail);
    messages.push_back(logged.message);
  }
  EXPECT_EQ(messages, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReceiveTest,
    ::testing::Values(
        ReceiveCase{"LoneAck", {0x06, 0x02, 0x03}, kEtx, kLinkOk, 1, 1, {}},
        ReceiveCase{"Nothing", {}, kEtx, kLinkFailed, 0, 1, {"MOKTA> Receive() No reply"}},
        ReceiveCase{
            "Soh", {0x01, 0x02}, kEtx, kLinkRefused, 0, 1, {"MOKTA> Receive() Plc sent SOH"}},
        ReceiveCase{"Eot", {0x04}, kEtx, kLinkRefused, 0, 1, {"MOKTA> Receive() EOT Replied"}},
        ReceiveCase{"Nak", {0x15}, kEtx, kLinkRefused, 0, 1, {"MOKTA> Receive() Reply with NAK"}},
        ReceiveCase{"Etx",
                    {0x03},
                    kEtx,
                    kLinkRefused,
                    0,
                    1,
                    {"MOKTA> Receive() Unknown start of reply (hex. 03)"}},
        ReceiveCase{"HighByte",
                    {0xAB},
                    kEtx,
                    kLinkRefused,
                    0,
                    1,
                    {"MOKTA> Receive() Unknown start of reply (hex. AB)"}},
        ReceiveCase{"Block", {0x02, 0x81, 0x82, 0x83, 0x03, 0x83, 0x99}, kEtx, kLinkOk, 6, 6, {}},
        ReceiveCase{"BlockWithoutItsBcc", {0x02, 0x85, 0x03}, kEtx, kLinkOk, 4, 4, {}},
        ReceiveCase{"EtbWantedEtxCame",
                    {0x02, 0x81, 0x03, 0x82},
                    kEtb,
                    kLinkRefused,
                    0,
                    5,
                    {"MOKTA> Receive() Reply not ended with 17"}},
        ReceiveCase{
            "WriteReplyEndsAtZero", {0x02, 0x85, 0x00, 0x99, 0x06}, 0x00, kLinkOk, 4, 4, {}},
        ReceiveCase{"WriteReplyNeverEnds",
                    {0x02, 0x85},
                    0x00,
                    kLinkRefused,
                    0,
                    3,
                    {"MOKTA> Receive() Reply not ended with 00"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A line that sends more than the reply buffer holds without the end
// character: storing stops at the buffer's end, the rest stays unread.
class ReceiveBoundTest : public ::testing::Test {
 protected:
  // STX, then filler up to place endAt, where the end character stands.
  void Input(std::size_t endAt, std::size_t total) {
    line.fake.input.assign(total, 0x85);
    line.fake.input[0] = kStx;
    if (endAt < total) {
      line.fake.input[endAt] = kEtx;
    }
  }

  Result Receive129(uint16_t* length) {
    return Receive(std::span(bytes).subspan(1, 129), length, line.channel.portHandle, kEtx);
  }

  ScriptedChannel line;
  LogCapture log;
  std::array<uint8_t, 131> bytes{};  // guard bytes on both sides of 129
};

TEST_F(ReceiveBoundTest, AnEndlessBlockStopsAtTheBuffersEnd) {
  bytes.fill(0xEE);
  Input(1000, 300);
  uint16_t length = 0;
  EXPECT_EQ(Receive129(&length), kLinkRefused);
  EXPECT_EQ(bytes.front(), 0xEE);
  EXPECT_EQ(bytes.back(), 0xEE);
  EXPECT_EQ(line.fake.CallsOf("ReadFile").size(), 129u);
  EXPECT_EQ(line.fake.input.size(), 300u - 129u);
  EXPECT_THAT(log.Lines(),
              ElementsAre(LogLine{kLogDetail, "MOKTA> Receive() Reply not ended with 03"}));
}

TEST_F(ReceiveBoundTest, AnEndCharacterInTheLastPlaceLeavesNoRoomForItsBcc) {
  bytes.fill(0xEE);
  Input(128, 130);
  uint16_t length = 0;
  EXPECT_EQ(Receive129(&length), kLinkRefused);
  EXPECT_EQ(bytes.back(), 0xEE);
  EXPECT_EQ(line.fake.input.size(), 1u);
}

TEST_F(ReceiveBoundTest, ABlockThatJustFitsIsAccepted) {
  Input(127, 129);
  uint16_t length = 0;
  EXPECT_EQ(Receive129(&length), kLinkOk);
  EXPECT_EQ(length, 129);
  EXPECT_THAT(line.fake.input, IsEmpty());
}

// ---- WaitIFG ---------------------------------------------------------------

class WaitTest : public ::testing::Test {
 protected:
  std::vector<int64_t> Sleeps() const {
    std::vector<int64_t> sleeps;
    for (const FakeCall& call : fake.CallsOf("Sleep")) {
      sleeps.push_back(call.args.at(0));
    }
    return sleeps;
  }

  FakeSerial fake;
  LogCapture log;
};

TEST_F(WaitTest, ASleepThatComesBackEarlyIsLoggedAndSleptAgain) {
  fake.sleepAdvance = {10};
  WaitIFG(12);
  EXPECT_THAT(Sleeps(), ElementsAre(12, 12));
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> IFG failed (10ms < 12ms)"}));
}

TEST_F(WaitTest, TheMeasurementRunsFromTheStartOfTheWait) {
  fake.sleepAdvance = {5, 5, 5};  // 5, 10, then 15 ms since the start
  WaitIFG(12);
  EXPECT_THAT(Sleeps(), ElementsAre(12, 12, 12));
  EXPECT_THAT(log.Lines(), ElementsAre(LogLine{kLogDetail, "MOKTA> IFG failed (5ms < 12ms)"},
                                       LogLine{kLogDetail, "MOKTA> IFG failed (10ms < 12ms)"}));
}

TEST_F(WaitTest, ChannelGapIsTheOneWaited) {
  ChannelContext channel{};
  channel.ifg = 25;
  WaitIFG(channel);
  EXPECT_THAT(Sleeps(), ElementsAre(25));
}

struct GapCase {
  uint16_t gap;
  int64_t clockAtStart;
};

class WaitGapTest : public WaitTest, public ::testing::WithParamInterface<GapCase> {};

// Exactly the gap on the clock is enough, for every gap up to the largest and
// wherever the clock stands.
TEST_P(WaitGapTest, ExactlyTheGapEndsTheWaitAfterOneSleep) {
  fake.nowMs = GetParam().clockAtStart;
  WaitIFG(GetParam().gap);
  EXPECT_THAT(Sleeps(), ElementsAre(GetParam().gap));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Gaps, WaitGapTest,
                         ::testing::Values(GapCase{0, 0}, GapCase{1, 0}, GapCase{12, 0},
                                           GapCase{12, 31'536'000'000}, GapCase{999, 7},
                                           GapCase{9999, 0}, GapCase{65534, 0}, GapCase{65535, 0},
                                           GapCase{65535, 31'536'000'000}));

TEST_F(WaitTest, AShortSleepOfTheLargestGapIsStillMeasuredRight) {
  fake.sleepAdvance = {65000};
  WaitIFG(65535);
  EXPECT_THAT(Sleeps(), ElementsAre(65535, 65535));
  EXPECT_THAT(log.Lines(),
              ElementsAre(LogLine{kLogDetail, "MOKTA> IFG failed (65065ms < 65535ms)"}));
}

// A clock that goes back (set back by hand, or a 32-bit count that wraps)
// cannot hold the wait: the measurement starts again from the new reading,
// and the wait ends once the gap has passed on it.
TEST_F(WaitTest, AClockThatGoesBackRestartsTheMeasurement) {
  struct Case {
    const char* what;
    int64_t start;
    int64_t firstSleepMoves;
  };
  for (const Case& c :
       {Case{"set back an hour", 5'000'000, -3'600'000}, Case{"set back 1 ms", 1000, -1},
        Case{"32-bit count wraps", 2'147'483'640, -4'294'967'290}}) {
    fake.calls.clear();
    log.Clear();
    fake.nowMs = c.start;
    fake.sleepAdvance = {c.firstSleepMoves};
    WaitIFG(12);
    EXPECT_THAT(Sleeps(), ElementsAre(12, 12)) << c.what;
    EXPECT_THAT(log.Lines(), IsEmpty()) << c.what;
  }
}

TEST(Stopwatch, ReadsSecondsOnTheClockOfTheSeam) {
  FakeSerial fake;
  fake.nowMs = 2500;
  double start = 0.0;
  EXPECT_DOUBLE_EQ(StartStopwatch(&start), 2.5);
  EXPECT_DOUBLE_EQ(start, 2.5);
  fake.nowMs = 2750;
  EXPECT_NEAR(ReadStopwatch(start), 0.25, 1e-9);
}

}  // namespace
}  // namespace lorvant::link
