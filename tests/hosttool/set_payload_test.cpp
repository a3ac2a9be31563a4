// The payload of a gateway set message, checked against the gate it sets.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "core/channel.h"
#include "gateway/set_payload.h"

namespace mokta {
namespace {

// Checks how ParseSetPayload turns the raw payload of a gateway set message into a 16-bit value or
// a refusal, judged against the gate being set. GateOf builds one Gate per Kind, each with an
// address string and a parsed GateAddress. Each parameterised case passes a payload and such a
// gate to ParseSetPayload and compares both the value and the refusal text, so the exact wording
// of every refusal is part of what is checked. The last test feeds the same values to
// ParseSetPayload and to ValueFitsGate from the commands, so a change to one gate rule shows up as
// a mismatch with the other.
enum class Kind { kWhole, kBit, kFormatCode, kBlock, kGap };

Gate GateOf(Kind kind) {
  Gate gate;
  switch (kind) {
    case Kind::kWhole:
      gate.address = "01006";
      gate.parsed = GateAddress{1, LORVANT_FORMAT_PLAIN, 6, LORVANT_NO_BIT, LORVANT_WIDTH_WHOLE};
      break;
    case Kind::kBit:
      gate.address = "010065";
      gate.parsed = GateAddress{1, LORVANT_FORMAT_PLAIN, 6, 5, LORVANT_WIDTH_BIT};
      break;
    case Kind::kFormatCode:
      gate.address = "01006.";
      gate.parsed = GateAddress{1, LORVANT_FORMAT_CODE, 6, LORVANT_NO_BIT, LORVANT_WIDTH_WHOLE};
      break;
    case Kind::kBlock:
      gate.address = "01006";
      // A count of 4 is the only thing that sets this gate apart from kWhole; both block cases
      // expect the block refusal even for "abc", so the block check comes before any digit check.
      gate.count = 4;
      gate.parsed = GateAddress{1, LORVANT_FORMAT_PLAIN, 6, LORVANT_NO_BIT, LORVANT_WIDTH_WHOLE};
      break;
    case Kind::kGap:
      gate.address = "IFG";
      // The gap gate accepts 20, above the format-code limit of 4, so its format being
      // LORVANT_FORMAT_IFG rather than LORVANT_FORMAT_CODE decides which limit applies.
      gate.parsed = GateAddress{0, LORVANT_FORMAT_IFG, 0, LORVANT_NO_BIT, LORVANT_WIDTH_WHOLE};
      break;
  }
  return gate;
}

struct PayloadCase {
  const char* name;
  std::string payload;  // a std::string: some hold NUL bytes
  Kind kind;
  std::optional<uint16_t> value;
  std::string refusal;  // "" when value is taken
};

// BitOutOfRange expects this text rather than the bit refusal for 70000, so the 16-bit range check
// runs before the gate's own limit.
const std::string kOutOfRange = "out of range: a value takes 0 to 65535";
const std::string kBlock = "a block cannot be written; write its gates one by one";

class SetPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(SetPayloadTest, TakesOrRefuses) {
  const PayloadCase& c = GetParam();
  const SetValue got = ParseSetPayload(c.payload, GateOf(c.kind));
  // Both fields are compared, so a case that takes a value must also expect an empty refusal, and
  // a refused case must expect nullopt.
  EXPECT_EQ(got.value, c.value);
  EXPECT_EQ(got.refusal, c.refusal);
}

using namespace std::string_literals;

// Test names come from each case's name field, so every name must be unique and a valid
// identifier. The 32-byte limit counts the payload before trimming: 31 zeros plus "1" is 32 bytes
// and is taken, while 31 blanks plus "1\n" is 33 and is refused even though it trims to one digit.
// PastAnyInteger has 30 digits, under the byte limit, and gets the range refusal. Refusals quote
// the trimmed payload with each byte that is not printable written as a lower-case \xNN.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SetPayloadTest,
    ::testing::Values(
        // Whole values, their bounds and the blanks around them.
        PayloadCase{"Zero", "0", Kind::kWhole, 0, ""},
        PayloadCase{"Largest", "65535", Kind::kWhole, 65535, ""},
        PayloadCase{"LeadingZeros", "007", Kind::kWhole, 7, ""},
        PayloadCase{"BlanksAround", " \t42\r\n", Kind::kWhole, 42, ""},
        PayloadCase{"JustOverLargest", "65536", Kind::kWhole, std::nullopt, kOutOfRange},
        PayloadCase{"PastAnyInteger", "123456789012345678901234567890", Kind::kWhole, std::nullopt,
                    kOutOfRange},
        // The length is the payload's as it came, blanks and all.
        PayloadCase{"ThirtyTwoBytes", std::string(31, '0') + "1", Kind::kWhole, 1, ""},
        PayloadCase{"ThirtyThreeBytes", std::string(32, '0') + "1", Kind::kWhole, std::nullopt,
                    "payload over 32 bytes"},
        PayloadCase{"ThirtyThreeWithBlanks", std::string(31, ' ') + "1\n", Kind::kWhole,
                    std::nullopt, "payload over 32 bytes"},
        PayloadCase{"Empty", "", Kind::kWhole, std::nullopt, "empty payload"},
        PayloadCase{"OnlyBlanks", " \r\n\t ", Kind::kWhole, std::nullopt, "empty payload"},
        // Anything but decimal digits, quoted trimmed.
        PayloadCase{"Negative", "-1", Kind::kWhole, std::nullopt, "not a whole number: '-1'"},
        PayloadCase{"Plus", " +1 ", Kind::kWhole, std::nullopt, "not a whole number: '+1'"},
        PayloadCase{"Fraction", "1.5", Kind::kWhole, std::nullopt, "not a whole number: '1.5'"},
        PayloadCase{"WholeFloat", "21.0", Kind::kWhole, std::nullopt, "not a whole number: '21.0'"},
        PayloadCase{"Exponent", "1e3", Kind::kWhole, std::nullopt, "not a whole number: '1e3'"},
        PayloadCase{"Hexadecimal", "0x10", Kind::kWhole, std::nullopt,
                    "not a whole number: '0x10'"},
        PayloadCase{"Word", "on", Kind::kWhole, std::nullopt, "not a whole number: 'on'"},
        PayloadCase{"TwoNumbers", "4 2", Kind::kWhole, std::nullopt, "not a whole number: '4 2'"},
        PayloadCase{"DigitsThenWord", "12abc", Kind::kWhole, std::nullopt,
                    "not a whole number: '12abc'"},
        // Bytes a log must not carry as they are; a vertical tab is no blank.
        PayloadCase{"NulAfterDigit", "1\0"s, Kind::kWhole, std::nullopt,
                    R"(not a whole number: '1\x00')"},
        PayloadCase{"EscapeSequence", "1\x1b[2J", Kind::kWhole, std::nullopt,
                    R"(not a whole number: '1\x1b[2J')"},
        PayloadCase{"VerticalTab", "\v1", Kind::kWhole, std::nullopt,
                    R"(not a whole number: '\x0b1')"},
        PayloadCase{"Delete", "1\x7f", Kind::kWhole, std::nullopt,
                    R"(not a whole number: '1\x7f')"},
        PayloadCase{"NonAscii", "\xc3\xa9", Kind::kWhole, std::nullopt,
                    R"(not a whole number: '\xc3\xa9')"},
        // What the gate can hold.
        PayloadCase{"BitOne", "1\n", Kind::kBit, 1, ""},
        PayloadCase{"BitTwo", "2", Kind::kBit, std::nullopt, "a bit takes 0 or 1"},
        PayloadCase{"BitOutOfRange", "70000", Kind::kBit, std::nullopt, kOutOfRange},
        PayloadCase{"FormatCodeFour", "4", Kind::kFormatCode, 4, ""},
        PayloadCase{"FormatCodeFive", "5", Kind::kFormatCode, std::nullopt,
                    "a format code takes 0 to 4"},
        // The gap's milliseconds, not a format code.
        PayloadCase{"Gap", "20", Kind::kGap, 20, ""},
        PayloadCase{"BlockValue", "1", Kind::kBlock, std::nullopt, kBlock},
        PayloadCase{"BlockWord", "abc", Kind::kBlock, std::nullopt, kBlock}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The gateway refuses what mokta write refuses, in the same words: the gate
// rule is kept twice so that the payload check links without the commands.
TEST(SetPayloadGateRule, AgreesWithTheWriteCommand) {
  for (const Kind kind : {Kind::kWhole, Kind::kBit, Kind::kFormatCode, Kind::kGap}) {
    const Gate gate = GateOf(kind);
    // The values sit on both sides of each limit: 0 and 1 fit a bit and 2 does not, 4 is the top
    // format code and 5 is past it, and 65535 is the top whole value.
    for (const int value : {0, 1, 2, 4, 5, 65535}) {
      std::string problem;
      // Every listed value is at most 65535, so the cast keeps it unchanged.
      const bool fits = ValueFitsGate(gate, static_cast<uint16_t>(value), &problem);
      // std::to_string gives bare decimal digits, so only the gate rule can refuse here.
      const SetValue got = ParseSetPayload(std::to_string(value), gate);
      // The gate address and value are streamed so that a failure names the pair that disagreed.
      EXPECT_EQ(got.value.has_value(), fits) << gate.address << " " << value;
      EXPECT_EQ(got.refusal, problem) << gate.address << " " << value;
    }
  }
}

}  // namespace
}  // namespace mokta
