// The write transaction through VpiMain against a scripted instrument: the
// read that fetches the parameter, the merge of value, bit or format code into
// the write frame byte for byte, the attempts and their messages, the IFG
// pseudo-gate, and the host's fields put back on every path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "address/parser.h"
#include "common/log.h"
#include "lorvant/records.h"
#include "support/log_capture.h"
#include "support/scripted_channel.h"

namespace lorvant {
namespace {

using ::lorvant::testing::Block;
using ::lorvant::testing::Bytes;
using ::lorvant::testing::Detail;
using ::lorvant::testing::Element;
using ::lorvant::testing::kAckFrame;
using ::lorvant::testing::kNakFrame;
using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;
using ::lorvant::testing::ScriptedChannel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Bytes kReadRequest{0x04, 0x81, 0x85, 0x84, 0x05};            // instrument 01, parameter 5
const Bytes kReadReply{0x02, 0x85, 0x80, 0x81, 0x82, 0x03, 0x85};  // 130

// Fixture: one gate named W at instrument 0x01, parameter 5, plain format, no bit, whole width,
// holding one value. Each test scripts the instrument's answers on line, calls Write or Call, then
// checks the frames sent and the captured log.
class WriteTest : public ::testing::Test {
 protected:
  WriteTest() {
    gate.gateName = "W";
    gate.address = GateAddress{0x01, kFormatPlain, 5, kNoBit, kWholeWidth};
    gate.valueCount = 1;
    gate.valueBuffer = values.data();
  }

  // One request through VpiMain; the function code and the gate's bit number
  // must come back as they went.
  int32_t Call(uint32_t code) {
    const int32_t bitNumber = gate.address.bitNumber;
    VpiRequest request{&line.channel, code, 0, 0, &gate};
    const int32_t result = VpiMain(&request);
    EXPECT_EQ(request.functionCode, code);
    EXPECT_EQ(gate.address.bitNumber, bitNumber);
    // These two checks expect the fixture's own count and buffer, so tests that change either call
    // VpiMain directly instead of going through Call.
    EXPECT_EQ(gate.valueCount, 1);
    EXPECT_EQ(gate.valueBuffer, values.data());
    return result;
  }
  // The value to write goes in the second slot of values. After the call that slot holds what the
  // read found, so a test reads the outcome from values[1].
  int32_t Write(uint16_t value) {
    values[1] = value;
    return Call(LORVANT_FC_SINGLE_WRITE);
  }

  ScriptedChannel line;
  LogCapture log;
  // values[0] starts at 0x1111 so a test can see that a write leaves the first slot alone;
  // values[1] carries the value both ways.
  std::array<uint16_t, 2> values{0x1111, 0};
  GateRecord gate{};
};

TEST_F(WriteTest, WholeValueIsReadModifiedAndWritten) {
  // The read reply answers the read request, then ACK answers the write frame; the queue is
  // consumed in that order.
  line.Then({kReadReply, kAckFrame});
  EXPECT_EQ(Write(300), 0);
  // 300 goes out as middle group 0x82 and low group 0xAC (300 = 2·128 + 44), and the high group
  // 0x80 keeps the read's format field, which is zero here. The 130 that was read is replaced
  // whole.
  EXPECT_THAT(line.Frames(), ElementsAre(kReadRequest, Bytes{0x04, 0x81, 0x81, 0x02, 0x85, 0x80,
                                                             0x82, 0xAC, 0x03, 0xA8}));
  EXPECT_EQ(values[1], 130);  // what the read found, not what was written
  EXPECT_EQ(values[0], 0x1111);
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// ---- Merges ------------------------------------------------------------------

struct MergeCase {
  const char* name;
  int32_t format;
  int32_t bitNumber;
  Bytes read;  // high, middle, low of the parameter as read
  uint16_t value;
  Bytes written;  // high, middle, low of the write frame
};

// Each case sets the gate's format and bit number and scripts a one-element reply block carrying
// the case's three groups. It then writes the value and compares the second frame sent byte for
// byte.
class MergeTest : public WriteTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTest, OnlyWhatTheGateOwnsChanges) {
  const MergeCase& c = GetParam();
  gate.address.format = c.format;
  gate.address.bitNumber = c.bitNumber;
  // 0x85 is the parameter byte of pno 5 with bit 7 set, the gate's own parameter, so the read
  // accepts the block.
  const Bytes element{0x85, c.read[0], c.read[1], c.read[2]};
  line.Then({Block({element}, 0x03), kAckFrame});
  EXPECT_EQ(Write(c.value), 0);
  const std::vector<Bytes> frames = line.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // Expected frame: EOT, the address twice, STX, parameter, the case's three groups, ETX, and then
  // the check character over the bytes from the parameter byte on.
  Bytes frame{0x04, 0x81, 0x81, 0x02, 0x85, c.written[0], c.written[1], c.written[2], 0x03};
  frame.push_back(::lorvant::testing::Bcc(std::span(frame).subspan(4)));
  EXPECT_EQ(frames[1], frame);
}

// Each group keeps bit 7 set. The high group holds the 5-bit format field above value bits 15 and
// 14, the middle group bits 13..7 and the low group bits 6..0. So WholeAllOnes turns 0x88 into
// 0x8B (field 0x02 kept, bits 15 and 14 set), and Bit7Set moves the middle group from 0x80 to
// 0x81. FormatFour turns 0xBF into 0xC3: field 0x0F becomes the one-hot 0x10 of code 4, while
// value bits 3 stay.
INSTANTIATE_TEST_SUITE_P(
    Gates, MergeTest,
    ::testing::Values(
        MergeCase{"WholeAllOnesKeepsTheFormatField",
                  kFormatPlain,
                  kNoBit,
                  {0x88, 0x80, 0x80},
                  0xFFFF,
                  {0x8B, 0xFF, 0xFF}},
        MergeCase{"WholeZero", kFormatPlain, kNoBit, {0x93, 0xFF, 0xFF}, 0, {0x90, 0x80, 0x80}},
        MergeCase{
            "WholeHighBits", kFormatMarked, kNoBit, {0xC0, 0x80, 0x80}, 0x8000, {0xC2, 0x80, 0x80}},
        MergeCase{"Bit15Set", kFormatPlain, 15, {0x80, 0x80, 0x80}, 1, {0x82, 0x80, 0x80}},
        MergeCase{"Bit15Cleared", kFormatPlain, 15, {0x93, 0xFF, 0xFF}, 0, {0x91, 0xFF, 0xFF}},
        MergeCase{
            "Bit15AnyNonZeroSets", kFormatPlain, 15, {0x80, 0x80, 0x80}, 0x100, {0x82, 0x80, 0x80}},
        MergeCase{"Bit14Set", kFormatPlain, 14, {0x80, 0x80, 0x80}, 1, {0x81, 0x80, 0x80}},
        MergeCase{"Bit7Set", kFormatPlain, 7, {0x80, 0x80, 0x80}, 1, {0x80, 0x81, 0x80}},
        MergeCase{"Bit13Cleared", kFormatPlain, 13, {0x83, 0xFF, 0xFF}, 0, {0x83, 0xBF, 0xFF}},
        MergeCase{"Bit6Set", kFormatPlain, 6, {0x80, 0x80, 0x80}, 1, {0x80, 0x80, 0xC0}},
        MergeCase{"Bit0Cleared", kFormatPlain, 0, {0x83, 0xFF, 0xFF}, 0, {0x83, 0xFF, 0xFE}},
        MergeCase{"FormatFour", kFormatCode, kNoBit, {0xBF, 0x85, 0x86}, 4, {0xC3, 0x85, 0x86}},
        MergeCase{
            "FormatZero", kFormatCodeMarked, kNoBit, {0xC2, 0x85, 0x86}, 0, {0x86, 0x85, 0x86}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Code 5 lies outside 0..4. The read still goes out, but no write frame follows and the call
// answers 1.
TEST_F(WriteTest, AFormatCodeAboveFourIsRefusedAfterTheRead) {
  gate.address.format = kFormatCode;
  line.Then({kReadReply, kAckFrame});
  EXPECT_EQ(Write(5), 1);
  EXPECT_THAT(line.Frames(), ElementsAre(kReadRequest));
  EXPECT_THAT(log.Lines(), ElementsAre(Detail("MOKTA> BuildWrite() Illegal format 5"),
                                       Detail("MOKTA> SingleWrite() , ret val is 1 for gate 'W'")));
}

// As a signed 16-bit number 0xFFFF would read -1; the log must show 65535.
TEST_F(WriteTest, AFormatCodeIsShownAsAnUnsignedNumber) {
  gate.address.format = kFormatCode;
  line.Then({kReadReply, kAckFrame});
  EXPECT_EQ(Write(0xFFFF), 1);
  EXPECT_EQ(log.Lines().front(), Detail("MOKTA> BuildWrite() Illegal format 65535"));
}

// After a bit write, values[1] holds the whole word the read found, 130, not the 1 that was
// written.
TEST_F(WriteTest, ABitGateLeavesTheWholeValueReadInItsWord) {
  gate.address.bitNumber = 3;
  line.Then({kReadReply, kAckFrame});
  EXPECT_EQ(Write(1), 0);
  EXPECT_EQ(values[1], 130);
}

// ---- Attempts ----------------------------------------------------------------

struct AttemptCase {
  const char* name;
  std::vector<Bytes> answers;  // to the write frame, attempt by attempt
  int32_t result;
  std::vector<LogLine> log;
};

// The read reply is scripted first, then each case's answers to successive write frames.
class AttemptTest : public WriteTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(AttemptTest, TheSameFrameGoesOutUntilAckOrThreeAttempts) {
  const AttemptCase& c = GetParam();
  line.Then(kReadReply);
  line.Then(c.answers);
  EXPECT_EQ(Write(300), c.result);
  const std::vector<Bytes> frames = line.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], kReadRequest);
  // Attempts stop at three, so any answer past the third would never be consumed.
  const std::size_t attempts = std::min<std::size_t>(c.answers.size(), 3);
  EXPECT_EQ(frames.size(), 1 + attempts);
  // Every retry resends exactly the bytes of the first write frame.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], frames[1]);
  }
  EXPECT_EQ(log.Lines(), c.log);
}

// An empty answer is logged as no reply. Three NAKs end with 1, three silences with 2 and three
// wrong-length replies with 1. A wrong-length answer is retried without a Receive() line before
// it.
INSTANTIATE_TEST_SUITE_P(
    Answers, AttemptTest,
    ::testing::Values(AttemptCase{"AckAtOnce", {kAckFrame}, 0, {}},
                      AttemptCase{"NakThenAck",
                                  {kNakFrame, kAckFrame},
                                  0,
                                  {Detail("MOKTA> Receive() Reply with NAK"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 1")}},
                      AttemptCase{"NakThreeTimes",
                                  {kNakFrame, kNakFrame, kNakFrame},
                                  1,
                                  {Detail("MOKTA> Receive() Reply with NAK"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 1"),
                                   Detail("MOKTA> Receive() Reply with NAK"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 2"),
                                   Detail("MOKTA> Receive() Reply with NAK"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 3"),
                                   Detail("MOKTA> SingleWrite() , ret val is 1 for gate 'W'")}},
                      AttemptCase{"Silent",
                                  {{}, {}, {}},
                                  2,
                                  {Detail("MOKTA> Receive() No reply"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 1"),
                                   Detail("MOKTA> Receive() No reply"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 2"),
                                   Detail("MOKTA> Receive() No reply"),
                                   Detail("MOKTA> DoWrite() Read reply error retry 3"),
                                   Detail("MOKTA> SingleWrite() , ret val is 2 for gate 'W'")}},
                      AttemptCase{"LongReplyThenAck",
                                  {{0x02, 0x85, 0x00, 0x99}, kAckFrame},
                                  0,
                                  {Detail("MOKTA> DoWrite() Read wrong length reply retry 1")}},
                      AttemptCase{"LongReplies",
                                  {{0x02, 0x00, 0x81}, {0x02, 0x00, 0x81}, {0x02, 0x00, 0x81}},
                                  1,
                                  {Detail("MOKTA> DoWrite() Read wrong length reply retry 1"),
                                   Detail("MOKTA> DoWrite() Read wrong length reply retry 2"),
                                   Detail("MOKTA> DoWrite() Read wrong length reply retry 3"),
                                   Detail("MOKTA> SingleWrite() , ret val is 1 for gate 'W'")}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(WriteTest, AFrameThatDoesNotGoOutIsAFailedAttempt) {
  line.Then({kReadReply, kAckFrame});
  // The retry after this failed send goes out, and the scripted ACK answers it, so the call still
  // ends with 0.
  line.fake.FailCall("WriteFile", 2);  // the first write frame
  EXPECT_EQ(Write(300), 0);
  EXPECT_THAT(log.Lines(), ElementsAre(Detail("MOKTA> Send() Unable to send message."),
                                       Detail("MOKTA> DoWrite() Send request error retry 1")));
  EXPECT_EQ(line.Frames().size(), 3u);
}

TEST_F(WriteTest, AFrameThatNeverGoesOutEndsWithTwo) {
  line.Then(kReadReply);
  // Calls 2, 3 and 4 are the three attempts at the write frame. A send that never succeeds ends
  // with 2, like silence, not 1 like NAK.
  line.fake.FailCall("WriteFile", 2);
  line.fake.FailCall("WriteFile", 3);
  line.fake.FailCall("WriteFile", 4);
  EXPECT_EQ(Write(300), 2);
  EXPECT_EQ(log.Lines().back(), Detail("MOKTA> SingleWrite() , ret val is 2 for gate 'W'"));
  EXPECT_EQ(line.fake.CallsOf("ReadFile").size(), 7u);  // the read's reply only
}

// ---- Refusals ------------------------------------------------------------------

TEST_F(WriteTest, AParameterThatCannotBeReadIsNotWritten) {
  gate.address.bitNumber = 9;
  // A bare EOT fails the read. Every write starts with a read, so the call ends with 1 before any
  // write frame.
  line.Then(Bytes{0x04});
  EXPECT_EQ(Write(1), 1);
  EXPECT_THAT(line.Frames(), ElementsAre(kReadRequest));
  EXPECT_THAT(log.Lines(),
              ElementsAre(Detail("MOKTA> Receive() EOT Replied"),
                          Detail("MOKTA> DoRead() Receive(), Check() or Store() error 1 (gate "
                                 "'W', retry 1)"),
                          Detail("MOKTA> PNO does not correspond with a valid entry !!"),
                          Detail("MOKTA> SingleRead(), ret val is 1 for gate 'W'"),
                          Detail("MOKTA> BuilWrite() Read error"),
                          Detail("MOKTA> SingleWrite() , ret val is 1 for gate 'W'")));
  EXPECT_EQ(values[1], 1);  // the read stored nothing
}

TEST_F(WriteTest, ASilentReadAlsoEndsWithOne) {
  // Nothing is scripted, so the read request meets no answer at all.
  EXPECT_EQ(Write(300), 1);
  EXPECT_EQ(line.Frames().size(), 4u);  // the request and its three NAKs
  EXPECT_EQ(log.Lines().back(), Detail("MOKTA> SingleWrite() , ret val is 1 for gate 'W'"));
}

TEST_F(WriteTest, BlockWriteIsAlwaysRefused) {
  // The count is already 1: block writes are refused whatever the gate, before any port call.
  gate.valueCount = 1;
  EXPECT_EQ(Call(LORVANT_FC_BLOCK_WRITE), 1);
  EXPECT_THAT(line.fake.calls, IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre(Detail("MOKTA> BlockWrite() illegal operation")));
}

TEST_F(WriteTest, AClosedPortAnswersOne) {
  // With no port handle the write makes no port calls, yet still logs its result line.
  line.channel.portHandle = nullptr;
  EXPECT_EQ(Write(300), 1);
  EXPECT_THAT(line.fake.calls, IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre(Detail("MOKTA> SingleWrite() , ret val is 1 for gate 'W'")));
}

TEST_F(WriteTest, AGateOfMoreThanOneValueIsRefusedBeforeAnyTraffic) {
  std::array<uint16_t, 4> block{};
  gate.valueBuffer = block.data();
  // The count of 4 is refused before any traffic and handed back unchanged to the host.
  gate.valueCount = 4;
  VpiRequest request{&line.channel, LORVANT_FC_SINGLE_WRITE, 0, 0, &gate};
  EXPECT_EQ(VpiMain(&request), 1);
  EXPECT_THAT(line.fake.calls, IsEmpty());
  EXPECT_EQ(log.Lines().front(), Detail("MOKTA> BuildWrite() Illegal value count 4 for gate 'W'"));
  EXPECT_EQ(gate.valueCount, 4);
}

TEST_F(WriteTest, ABitNumberAValueDoesNotHaveIsRefused) {
  // Bits are numbered 0..15 within the 16-bit value, so 16 is refused before the read.
  gate.address.bitNumber = 16;
  EXPECT_EQ(Write(1), 1);
  EXPECT_THAT(line.fake.calls, IsEmpty());
  EXPECT_EQ(log.Lines().front(), Detail("MOKTA> BuildWrite() Illegal bit number 16 for gate 'W'"));
}

TEST_F(WriteTest, AGateWithoutBufferIsRefused) {
  gate.valueBuffer = nullptr;
  VpiRequest request{&line.channel, LORVANT_FC_SINGLE_WRITE, 0, 0, &gate};
  EXPECT_EQ(VpiMain(&request), 1);
  EXPECT_THAT(line.fake.calls, IsEmpty());
  EXPECT_EQ(log.Lines().front(), Detail("MOKTA> DoWrite() No value buffer for gate 'W'"));
}

// ---- The IFG pseudo-gate ------------------------------------------------------------

struct IfgCase {
  const char* name;
  bool portOpen;
  uint16_t value;
  int32_t result;
  uint16_t ifg;
};

// The gate uses kFormatIfg at instrument 0, parameter 0. Writing it sets the channel's ifg
// directly, with no frame on the line.
class IfgWriteTest : public WriteTest, public ::testing::WithParamInterface<IfgCase> {};

TEST_P(IfgWriteTest, SetsTheGapBelowTenSecondsWithoutTraffic) {
  gate.address = GateAddress{0, kFormatIfg, 0, kNoBit, kWholeWidth};
  // ifg starts at 12, so a case that must leave it alone can be told apart from one that sets it.
  line.channel.ifg = 12;
  if (!GetParam().portOpen) {
    line.channel.portHandle = nullptr;
  }
  EXPECT_EQ(Write(GetParam().value), GetParam().result);
  EXPECT_EQ(line.channel.ifg, GetParam().ifg);
  EXPECT_THAT(line.fake.calls, IsEmpty());
}

// 9999 is the largest gap taken. 10000 is ignored yet still answers 0, while a closed port answers
// 1 and leaves the gap at 12.
INSTANTIATE_TEST_SUITE_P(Values, IfgWriteTest,
                         ::testing::Values(IfgCase{"Largest", true, 9999, 0, 9999},
                                           IfgCase{"TooLarge", true, 10000, 0, 12},
                                           IfgCase{"Zero", true, 0, 0, 0},
                                           IfgCase{"PortClosed", false, 50, 1, 12}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace lorvant
