// The wire library against worked frames of the line protocol, byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mokta/wire.h"

namespace mokta::wire {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Optional;
using Bytes = std::vector<uint8_t>;

// The read requests fix the layout: EOT, address, parameter, a count only when more than one is
// asked, BCC, then ENQ. Each address or number byte carries its value under a set top bit, so 0x01
// gives 81 and 10 gives 8A. In every case here the BCC is the XOR of the bytes it covers with the
// top bit set: 81 ^ 85 = 04, sent as 84, and 92 ^ 8A ^ 89 = 91.
TEST(WireFrames, WorkedExamples) {
  EXPECT_THAT(ReadRequest(0x01, 5, 1), ElementsAre(0x04, 0x81, 0x85, 0x84, 0x05));
  EXPECT_THAT(ReadRequest(0x12, 10, 9), ElementsAre(0x04, 0x92, 0x8A, 0x89, 0x91, 0x05));
  // FormatFieldOf(0) turns format code 0 into its one-bit field, since Element holds the field and
  // not the code.
  const std::array one{Element{5, 130, FormatFieldOf(0)}};
  // A last reply block is STX, the four element bytes, ETX, then a BCC over the element bytes and
  // ETX: 85 ^ 84 ^ 81 ^ 82 ^ 03 = 01, sent as 81.
  EXPECT_THAT(ReplyBlock(one, true), ElementsAre(0x02, 0x85, 0x84, 0x81, 0x82, 0x03, 0x81));
  // A write frame carries the format field as given, here none at all.
  EXPECT_THAT(WriteFrame(0x01, Element{5, 300, 0}),
              ElementsAre(0x04, 0x81, 0x81, 0x02, 0x85, 0x80, 0x82, 0xAC, 0x03, 0xA8));
}

// With last set to false the block ends in ETB instead of ETX. Two elements make 1 STX + 8 data +
// ETB + BCC = 11 bytes, and the BCC covers indices 1 to 9, ETB included.
TEST(WireFrames, ABlockThatMoreFollowEndsWithEtbAndItsBccCoversIt) {
  const std::array two{Element{0, 1, 1}, Element{1, 2, 2}};
  const Bytes block = ReplyBlock(two, false);
  ASSERT_EQ(block.size(), 11U);
  EXPECT_EQ(block[9], kEtb);
  EXPECT_EQ(block[10], Bcc(std::span(block).subspan(1, 9)));
}

TEST(WireFrames, TheCountByteIsLeftOutForOneParameterOnly) {
  // A count of 1 leaves the count byte out, giving 5 bytes, while a count of 2 gives 6.
  EXPECT_EQ(ReadRequest(0x8F, 127, 1).size(), 5U);
  EXPECT_EQ(ReadRequest(0x00, 0, 2).size(), 6U);
  // Count 127 fills all seven low bits under the top bit.
  EXPECT_EQ(ReadRequest(0x00, 0, 127)[3], 0xFF);
  // Id 0x8F already has its top bit set, so the address byte is 0x8F itself.
  EXPECT_EQ(ReadRequest(0x8F, 0, 1)[1], 0x8F);
}

// The accepted ranges are ids 0x00..0x8F, parameters 0..127 and counts 1..127.
TEST(WireFrames, OutOfRangeArgumentsAreRefused) {
  EXPECT_THROW(ReadRequest(0x90, 0, 1), std::invalid_argument);
  EXPECT_THROW(ReadRequest(-1, 0, 1), std::invalid_argument);
  EXPECT_THROW(ReadRequest(1, 128, 1), std::invalid_argument);
  EXPECT_THROW(ReadRequest(1, 0, 0), std::invalid_argument);
  EXPECT_THROW(ReadRequest(1, 0, 128), std::invalid_argument);
  // Format codes run 0..4, so 5 is refused, and an element's parameter number stops at 127.
  EXPECT_THROW(EncodeElement(1, 0, 5), std::invalid_argument);
  EXPECT_THROW(EncodeElement(128, 0, 0), std::invalid_argument);
  EXPECT_THROW(WriteFrame(0x90, Element{}), std::invalid_argument);
  // DecodeElement needs all four bytes, so three are refused.
  EXPECT_THROW(DecodeElement(Bytes{0x80, 0x84, 0x80}), std::invalid_argument);
}

// Instrument ids are named in hexadecimal, as the plant files and the frames'
// explanations write them.
TEST(WireFrames, ARefusedIdIsNamedInHexadecimal) {
  // The id -1 appears in decimal with its sign, so each message is compared whole rather than by
  // pattern.
  for (const auto& [id, text] : {std::pair{0x90, "instrument id 0x90 outside 0x00..0x8F"},
                                 std::pair{-1, "instrument id -1 outside 0x00..0x8F"}}) {
    try {
      ReadRequest(id, 0, 1);
      // This line is reached only if ReadRequest returns instead of throwing.
      ADD_FAILURE() << id;
    } catch (const std::invalid_argument& refused) {
      EXPECT_STREQ(refused.what(), text);
    }
  }
}

// The cases fix the four element bytes, each with the top bit set: the parameter number; the
// format field shifted left two, with value bits 15 and 14 below it; value bits 13..7; then bits
// 6..0. For 130: 130 >> 7 = 1 gives 81 and 130 & 0x7F = 2 gives 82. For 0xFFFF with code 4: field
// 0x10 << 2 = 0x40, plus 3, gives C3.
TEST(WireElement, BitLayout) {
  struct Case {
    int pno;
    uint16_t value;
    int code;
    std::array<uint8_t, 4> bytes;
  };
  const std::array cases{
      Case{0, 0, 0, {0x80, 0x84, 0x80, 0x80}},      Case{127, 0xFFFF, 4, {0xFF, 0xC3, 0xFF, 0xFF}},
      Case{1, 0x4000, 1, {0x81, 0x89, 0x80, 0x80}}, Case{2, 0x8000, 2, {0x82, 0x92, 0x80, 0x80}},
      Case{3, 0x3F80, 3, {0x83, 0xA0, 0xFF, 0x80}}, Case{4, 0x007F, 0, {0x84, 0x84, 0x80, 0xFF}},
      Case{5, 130, 0, {0x85, 0x84, 0x81, 0x82}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pno " << c.pno << " value " << c.value);
    // EncodeElement takes a format code.
    EXPECT_EQ(EncodeElement(c.pno, c.value, c.code), c.bytes);
    const Element decoded = DecodeElement(c.bytes);
    // DecodeElement gives back a format field, so it is compared with FormatFieldOf of the code.
    EXPECT_EQ(decoded, (Element{c.pno, c.value, FormatFieldOf(c.code)}));
    // Mapping the decoded field back must return the code that went in.
    EXPECT_THAT(FormatCodeOf(decoded.formatField), Optional(c.code));
  }
}

// A field maps to a code only when exactly one of its low five bits is set, bit n giving code n.
// No bit or several bits give no code.
TEST(WireElement, OnlyASingleBitIsAFormatCode) {
  const std::array<std::pair<uint8_t, std::optional<int>>, 9> cases{{{0x01, 0},
                                                                     {0x02, 1},
                                                                     {0x04, 2},
                                                                     {0x08, 3},
                                                                     {0x10, 4},
                                                                     {0x00, std::nullopt},
                                                                     {0x03, std::nullopt},
                                                                     {0x11, std::nullopt},
                                                                     {0x1F, std::nullopt}}};
  for (const auto& [field, code] : cases) {
    EXPECT_EQ(FormatCodeOf(field), code) << "field " << static_cast<int>(field);
  }
}

TEST(WireHex, ParseGoodAndBad) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  // Tokens may be split by spaces, commas, colons, semicolons, tabs or newlines, and each may
  // carry a 0x or 0X prefix. A lone digit is one byte and an even run splits into pairs. Empty or
  // separator-only text, an odd run longer than one digit, a non-hex character, a bare or doubled
  // prefix and a sign are refused.
  const std::array cases{
      Case{"04 81 85", Bytes{0x04, 0x81, 0x85}},
      Case{"048185", Bytes{0x04, 0x81, 0x85}},
      Case{"04,81", Bytes{0x04, 0x81}},
      Case{"0x04 0x81", Bytes{0x04, 0x81}},
      Case{"0X04,0xaB", Bytes{0x04, 0xAB}},
      Case{"  4 \t81\n", Bytes{0x04, 0x81}},
      Case{"0x4", Bytes{0x04}},
      Case{"04:81;85", Bytes{0x04, 0x81, 0x85}},
      Case{"", std::nullopt},
      Case{" , ", std::nullopt},
      Case{"048", std::nullopt},
      Case{"0g", std::nullopt},
      Case{"0x", std::nullopt},
      Case{"04 -1", std::nullopt},
      Case{"0x0x04", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHex(c.text), c.bytes) << "'" << c.text << "'";
  }
  // Hex writes uppercase pairs joined by single spaces, and nothing for no bytes.
  EXPECT_EQ(Hex(Bytes{0x04, 0x81, 0x0A}), "04 81 0A");
  EXPECT_EQ(Hex(Bytes{}), "");
}

TEST(WireDescribe, EachKindOfFrame) {
  struct Case {
    Bytes frame;
    FrameKind kind;
    bool bccOk;
    std::string text;
  };
  // The second element's field 03 has two bits set, so Describe reports it as no single code. The
  // first element's field 01 is format 0.
  const std::array elements{Element{5, 130, 1}, Element{6, 7, 0x03}};
  Bytes wrongBlock = ReplyBlock(std::span(elements).first(1), true);
  // Flipping the low bit of the last byte breaks only the BCC, 81 becoming 80, and the description
  // names both values.
  wrongBlock.back() ^= 0x01;
  Bytes wrongWrite = WriteFrame(0x01, Element{5, 300, 1});
  // The same flip on the write frame turns BCC AC into AD.
  wrongWrite.back() ^= 0x01;
  // A one-parameter request says "parameter". A counted one gives the range first..first+count-1
  // and the count, so 10 with 9 gives 10..18.
  const std::array cases{
      Case{ReadRequest(0x01, 5, 1), FrameKind::ReadRequest, true,
           "read request: instrument 01, parameter 5, BCC 84 ok"},
      Case{ReadRequest(0x12, 10, 9), FrameKind::ReadRequest, true,
           "read request: instrument 12, parameters 10..18 (9), BCC 91 ok"},
      Case{Bytes{0x04, 0x81, 0x85, 0x85, 0x05}, FrameKind::ReadRequest, false,
           "read request: instrument 01, parameter 5, BCC 85 wrong, expected 84"},
      Case{ReplyBlock(std::span(elements).first(1), true), FrameKind::ReplyBlock, true,
           "reply block (last): 5=130 (format 0), BCC 81 ok"},
      Case{wrongBlock, FrameKind::ReplyBlock, false,
           "reply block (last): 5=130 (format 0), BCC 80 wrong, expected 81"},
      Case{ReplyBlock(elements, false), FrameKind::ReplyBlock, true,
           "reply block (more follow): 5=130 (format 0), 6=7 (format field 03, not one code), "
           "BCC 98 ok"},
      Case{WriteFrame(0x01, Element{5, 300, 1}), FrameKind::WriteFrame, true,
           "write frame: instrument 01, parameter 5 := 300 (format 0), BCC AC ok"},
      Case{wrongWrite, FrameKind::WriteFrame, false,
           "write frame: instrument 01, parameter 5 := 300 (format 0), BCC AD wrong, expected AC"},
      Case{Bytes{kAck}, FrameKind::Control, true, "ACK"},
      Case{Bytes{kNak}, FrameKind::Control, true, "NAK"},
      Case{Bytes{kEot}, FrameKind::Control, true, "EOT"},
      Case{Bytes{kSoh}, FrameKind::Control, true, "SOH"},
      Case{Bytes{0x81, 0x85}, FrameKind::Unknown, false,
           "2 bytes outside any frame: no EOT or STX before them"},
  };
  // On a failure the trace prints the frame in hex.
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.frame));
    const Description description = Describe(c.frame);
    EXPECT_EQ(description.kind, c.kind);
    EXPECT_EQ(description.bccOk, c.bccOk);
    EXPECT_EQ(description.text, c.text);
  }
}

// Frames that are not whole carry no BCC that could be checked: each says
// what it is and what is missing, never that a check character is wrong.
TEST(WireDescribe, AFrameThatIsNotWholeSaysWhatCameAndWhatIsMissing) {
  struct Case {
    Bytes frame;
    std::string text;
  };
  // In 04 81 85 84 the third byte equals the BCC of the two before it (81 ^ 85 = 04, sent as 84),
  // so the frame reads as a complete request short of its ENQ. That same BCC test is what
  // separates a count from a BCC.
  const std::array cases{
      Case{Bytes{0x04, 0x81, 0x85},
           "read request cut short: instrument 01, parameter 5, no BCC or ENQ"},
      Case{Bytes{0x04, 0x81}, "read request cut short: instrument 01, no parameter, BCC or ENQ"},
      Case{Bytes{0x04, 0x81, 0x85, 0x84},
           "read request without its ENQ: instrument 01, parameter 5, BCC 84 ok"},
      Case{Bytes{0x04, 0x92, 0x8A, 0x89, 0x91},
           "read request without its ENQ: instrument 12, parameter 10, count 9, BCC 91 ok"},
      // The third byte is no BCC of the two before it: a count, its BCC not come.
      Case{Bytes{0x04, 0x92, 0x8A, 0x89}, "read request cut short: 3 bytes after EOT, no ENQ"},
      Case{Bytes{0x04, 0x81, 0x85, 0x05}, "read request without BCC: instrument 01, parameter 5"},
      Case{Bytes{0x04, 0x81, 0x05}, "read request without parameter or BCC: instrument 01"},
      Case{Bytes{0x04, 0x05},
           "EOT and ENQ with nothing between: a read request without instrument, parameter or "
           "BCC"},
      Case{Bytes{0x04, 0x81, 0x85, 0x84, 0x86, 0x87, 0x05},
           "read request too long: 5 bytes between EOT and ENQ, not 3 or 4"},
      Case{Bytes{0x04, 0x81, 0x81, 0x02, 0x85, 0x80},
           "write frame cut short: 6 of 10 bytes, instrument 01"},
      Case{Bytes{0x02, 0x85, 0x84},
           "reply block cut short: 2 bytes of data, no ETX or ETB and BCC"},
      Case{Bytes{0x02, 0x85, 0x84, 0x81, 0x82, 0x03},
           "reply block without its BCC: 4 bytes of data, then ETX"},
      Case{Bytes{0xFF}, "1 byte outside any frame: no EOT or STX before it"},
      Case{Bytes{0x00}, "1 byte outside any frame: no EOT or STX before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.frame));
    const Description description = Describe(c.frame);
    EXPECT_EQ(description.kind, FrameKind::Unknown);
    // bccOk stays false even where the text reports a matching BCC, because the frame is not
    // whole.
    EXPECT_FALSE(description.bccOk);
    EXPECT_EQ(description.text, c.text);
  }
}

// The second argument receives the reason, which names the token as written, prefix included.
TEST(WireHex, ARefusalSaysWhichTokenIsWrongAndWhy) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::array cases{
      Case{"123", "123 has 3 digits: a byte is two, or one alone"},
      Case{"04 0x818", "0x818 has 3 digits: a byte is two, or one alone"},
      Case{"04 0g 81", "0g is not hexadecimal"},
      Case{" , ", "no bytes"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(ParseHex(c.text, &problem), std::nullopt) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
  }
}

TEST(WireDescribe, AWriteFrameSaysWhatIsWrongWithIt) {
  // Index 2 is the second copy of the address in the ten-byte write frame, and index 8 is its ETX.
  Bytes frame = WriteFrame(0x01, Element{5, 300, 1});
  frame[2] = 0x82;
  EXPECT_THAT(Describe(frame).text, HasSubstr("address bytes 81 and 82 differ"));
  frame = WriteFrame(0x01, Element{5, 300, 1});
  frame[8] = 0x83;
  EXPECT_THAT(Describe(frame).text, HasSubstr("ETX missing"));
}

// Joining the frames and splitting them again must give back each piece. Noise before the first
// frame is one piece, each control byte is its own piece, and so is the lone ETX after the NAK.
TEST(WireSplit, AStreamOfEveryKindOfFrame) {
  const std::array one{Element{5, 130, 1}};
  const Bytes request = ReadRequest(0x01, 5, 1);
  const Bytes block = ReplyBlock(one, true);
  const Bytes write = WriteFrame(0x01, Element{5, 300, 1});
  const Bytes blockRequest = ReadRequest(0x12, 10, 9);
  std::vector<Bytes> expected{Bytes{0x81, 0x99},  // noise before the first frame
                              request,           block,       Bytes{kAck}, write,
                              Bytes{kAck},       Bytes{kEot},  // a refusal
                              blockRequest,      Bytes{kNak}, Bytes{kEtx}};
  Bytes stream;
  for (const Bytes& frame : expected) {
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  EXPECT_THAT(SplitFrames(stream), ElementsAreArray(expected));
}

// A new EOT or STX ends the frame before it even when that frame is unfinished, and the closing
// EOT is a piece alone.
TEST(WireSplit, UnfinishedFramesComeOutAsTheyAre) {
  // A request without its ENQ, then a block cut short by a new EOT.
  EXPECT_THAT(SplitFrames(Bytes{0x04, 0x81, 0x85, 0x84, 0x02, 0x85, 0x84, 0x04}),
              ElementsAre(Bytes{0x04, 0x81, 0x85, 0x84}, Bytes{0x02, 0x85, 0x84}, Bytes{0x04}));
  // A block whose BCC has not come yet.
  EXPECT_THAT(SplitFrames(Bytes{0x02, 0x85, 0x84, 0x81, 0x82, 0x03}),
              ElementsAre(Bytes{0x02, 0x85, 0x84, 0x81, 0x82, 0x03}));
  // Even with a matching BCC, a request lacking its ENQ is described as Unknown.
  EXPECT_EQ(Describe(Bytes{0x04, 0x81, 0x85, 0x84}).kind, FrameKind::Unknown);
  // An empty stream gives no pieces.
  EXPECT_THAT(SplitFrames(Bytes{}), ElementsAre());
}

}  // namespace
}  // namespace mokta::wire
