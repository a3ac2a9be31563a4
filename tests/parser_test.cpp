// Gate address parser: every accepted form, every refusal with its message,
// and what a refusal leaves in the GateAddress.

#include "address/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "host/dispatch.h"
#include "lorvant/records.h"
#include "support/log_capture.h"

// GateAddress is a host record in the global namespace; so are its test helpers.
static bool operator==(const GateAddress& a, const GateAddress& b) {
  // Compares all five fields. A row that expects kUntouched in a field therefore fails if the
  // parser wrote that field, even when it wrote the value the field would hold on success.
  return a.instrumentId == b.instrumentId && a.format == b.format && a.pno == b.pno &&
         a.bitNumber == b.bitNumber && a.width == b.width;
}

// gtest uses this when an address comparison fails, so the report shows each field by name rather
// than the record's raw bytes.
static void PrintTo(const GateAddress& a, std::ostream* out) {
  *out << "{id " << a.instrumentId << ", format " << a.format << ", pno " << a.pno << ", bit "
       << a.bitNumber << ", width " << a.width << "}";
}

namespace lorvant {
namespace {

using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;

// The request code decides what follows the shared Parse step. With kSingle, the row may end in a
// SingleParse message about the gate kind; with kBlock, in a message about the block size.
constexpr uint32_t kSingle = LORVANT_FC_SINGLE_ADDRESS_PARSER;
constexpr uint32_t kBlock = LORVANT_FC_BLOCK_ADDRESS_PARSER;

// What a field holds when the parser has not written it.
constexpr int32_t kUntouched = 0x55AA55AA;
// A row expecting kFresh asserts that the parser wrote nothing into the GateAddress, as in the
// TooLong, Empty and IdTooHigh rows.
constexpr GateAddress kFresh{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};

// One row of kCases. Its name becomes the gtest test name, so names must be unique and made only
// of letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string address;  // any bytes
  uint32_t code;        // 3 single, 4 block
  // Read only for kSingle. The rows accept whole gates with kinds 0 to 2 and bit gates with 6.
  // They refuse whole gates with -1, 3 and 6, and both whole and bit gates with 7. The
  // BlockKindNotLookedAt row shows that blocks ignore it.
  int32_t gateKind;
  // Read only for kBlock. The size must be at least 2, and the block's last parameter, pno + size
  // - 1, must not pass 126. For example, 0A119 with 8 ends at 126 and is accepted, while 0A120
  // with 8 ends at 127 and is refused.
  int32_t blockSize;
  // 0 when the request is accepted and 1 when it is refused.
  int32_t result;
  // The record's GateAddress after the call. Fields the parser must leave alone hold kUntouched.
  GateAddress after;
  std::string message;  // the one line logged at level 64, or empty for none
};

// Prints only the row name, so a failing parameter is reported by name instead of by its whole
// contents.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << c.name;
}

// Runs one request the way the host makes it: the address in a buffer of
// exactly its size, so a read past its end is caught under the sanitizers.
struct ParseRun {
  int32_t result;
  GateAddress address;
  std::vector<LogLine> lines;
  // True when the buffer, terminator included, is byte for byte what it was before the call. The
  // parser may log an upper-case copy (MessageShowsUpperCaseCopy) but must not upper-case the
  // host's string in place.
  bool hostStringIntact;
};

ParseRun RunParser(uint32_t code, const std::string& address, int32_t gateKind, int32_t blockSize) {
  // Copies the bytes and adds the zero terminator, so the parser sees a C string holding exactly
  // the row's address.
  std::vector<char> hostString(address.begin(), address.end());
  hostString.push_back('\0');
  // Snapshot compared after the call to detect any write into the host's buffer.
  const std::vector<char> before = hostString;

  // The address starts as kFresh, so after the call each field shows whether the parser wrote it.
  GateParseRecord record{hostString.data(), kUntouched, gateKind, blockSize, kFresh};
  // VpiMain is the host's entry point; it receives the parse record through the request's last
  // member.
  VpiRequest request{nullptr, code, 0, 0, &record};
  // Created before VpiMain, so the lines read back are the ones logged during this one call.
  const LogCapture log;
  const int32_t result = VpiMain(&request);
  return ParseRun{result, record.address, log.Lines(), hostString == before};
}

// A whole-word gate with no bit number. The format defaults to plain; the format-code and marked
// rows pass their own.
constexpr GateAddress Whole(int32_t id, int32_t pno, int32_t format = kFormatPlain) {
  return {id, format, pno, kNoBit, kWholeWidth};
}
// A gate naming one bit of the word, given by the hex digit after the parameter number (0 to f).
constexpr GateAddress Bit(int32_t id, int32_t pno, int32_t bit, int32_t format = kFormatPlain) {
  return {id, format, pno, bit, kBitWidth};
}
// Refused at the parameter number: only the identifier and format were written.
constexpr GateAddress IdAndFormatOnly(int32_t id, int32_t format) {
  // A refusal at the parameter number leaves pno, bitNumber and width at kUntouched.
  return {id, format, kUntouched, kUntouched, kUntouched};
}
// Any string whose first three characters are IFG in any case parses to this. The IfgMixedWithTail
// row shows that the characters after IFG are not checked, as long as the whole string is at most
// 32 long.
constexpr GateAddress kIfg{0, kFormatIfg, 0, kNoBit, kWholeWidth};

// 32 characters, the longest string accepted. The 33-character strings below are refused before
// their contents are read, so both leave kFresh, even though k33 begins with a valid 0A001.
const std::string k32Ifg = "IFG" + std::string(29, 'x');
const std::string k33 = "0A001" + std::string(28, ' ');
const std::string k33Ifg = "IFG" + std::string(30, 'x');

// Each row runs once through ResultAddressAndMessage. Refusal rows are grouped by which check
// refuses them, and so by how much of the GateAddress has been written at that point.
const ParseCase kCases[] = {
    // Accepted single gates: every form of the address table.
    {"LowerCaseHex", "0a001", kSingle, 0, 0, 0, Whole(0x0A, 1), ""},
    {"UpperCaseHex", "0A001", kSingle, 0, 0, 0, Whole(0x0A, 1), ""},
    {"HighestIdAndPno", "8F127", kSingle, 1, 0, 0, Whole(0x8F, 127), ""},
    {"AllZero", "00000", kSingle, 2, 0, 0, Whole(0, 0), ""},
    {"BitZero", "0A0010", kSingle, 6, 0, 0, Bit(0x0A, 1, 0), ""},
    {"BitFifteenLowerCase", "0A001f", kSingle, 6, 0, 0, Bit(0x0A, 1, 15), ""},
    {"Marked", "0A001*", kSingle, 0, 0, 0, Whole(0x0A, 1, kFormatMarked), ""},
    {"FormatCode", "0A001.", kSingle, 0, 0, 0, Whole(0x0A, 1, kFormatCode), ""},
    {"TrailingBlank", "0A001 ", kSingle, 0, 0, 0, Whole(0x0A, 1), ""},
    {"BitThenBlank", "0A0017 ", kSingle, 6, 0, 0, Bit(0x0A, 1, 7), ""},
    {"BitMarked", "0A0017*", kSingle, 6, 0, 0, Bit(0x0A, 1, 7, kFormatMarked), ""},
    {"FormatCodeThenBlank", "0A001. ", kSingle, 1, 0, 0, Whole(0x0A, 1, kFormatCode), ""},
    {"FormatCodeMarked", "0A001.*", kSingle, 2, 0, 0, Whole(0x0A, 1, kFormatCodeMarked), ""},
    {"TwoStars", "0A001**", kSingle, 0, 0, 0, Whole(0x0A, 1, kFormatMarked), ""},
    {"StarBlank", "0A001* ", kSingle, 0, 0, 0, Whole(0x0A, 1, kFormatMarked), ""},
    {"BlankStar", "0A001 *", kSingle, 0, 0, 0, Whole(0x0A, 1, kFormatMarked), ""},
    {"TwoBlanks", "0A001  ", kSingle, 0, 0, 0, Whole(0x0A, 1), ""},
    {"IfgLower", "ifg", kSingle, 0, 0, 0, kIfg, ""},
    {"IfgMixedWithTail", "IfG anything at all", kSingle, 0, 0, 0, kIfg, ""},
    {"Ifg32Characters", k32Ifg, kSingle, 0, 0, 0, kIfg, ""},

    // Refused by Parse, with what each refusal leaves behind.
    {"TooLong", k33, kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Gate address string '" + k33 + "' too long ( > 32)"},
    {"TooLongIfg", k33Ifg, kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Gate address string '" + k33Ifg + "' too long ( > 32)"},
    {"Empty", "", kSingle, 0, 0, 1, kFresh, "MOKTA> Parse() Illegal Instrument ID 00 in ''"},
    {"If", "IF", kSingle, 0, 0, 1, kFresh, "MOKTA> Parse() Illegal character 1 in 'IF'"},
    {"IdTooHigh", "9A001", kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Illegal character 1 in '9A001'"},
    {"HundredsTwo", "0A201", kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Illegal character 3 in '0A201'"},
    {"SeventhDigit", "0A00123", kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Illegal character 7 in '0A00123'"},
    {"MessageShowsUpperCaseCopy", "0a00x", kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Illegal character 5 in '0A00X'"},
    {"HighByte",
     "0A0\xFF"
     "1",
     kSingle, 0, 0, 1, kFresh,
     "MOKTA> Parse() Illegal character 4 in '0A0\xFF"
     "1'"},
    {"PnoTooHigh", "0A128", kSingle, 0, 0, 1, IdAndFormatOnly(0x0A, 0),
     "MOKTA> Parse() Illegal parameter nr.(PNO) 128 in '0A128'"},
    {"PnoTooHighMarked", "0A199*", kSingle, 0, 0, 1, IdAndFormatOnly(0x0A, 1),
     "MOKTA> Parse() Illegal parameter nr.(PNO) 199 in '0A199*'"},
    {"NoPnoShowsId", "0A", kSingle, 0, 0, 1, IdAndFormatOnly(0x0A, 0),
     "MOKTA> Parse() Illegal parameter nr.(PNO) 10 in '0A'"},
    {"OneDigit", "8", kSingle, 0, 0, 1, IdAndFormatOnly(0x08, 0),
     "MOKTA> Parse() Illegal parameter nr.(PNO) 8 in '8'"},
    {"FourCharacters", "0A01", kSingle, 0, 0, 1, Whole(0x0A, 1),
     "MOKTA> Parse() Wrong gate address length for '0A01'"},
    {"EighthCharacterNotTested", "0A001 *X", kSingle, 0, 0, 1, Whole(0x0A, 1, kFormatMarked),
     "MOKTA> Parse() Wrong gate address length for '0A001 *X'"},
    {"LongGateAddress", "0A0017*" + std::string(20, '#'), kSingle, 6, 0, 1,
     Whole(0x0A, 1, kFormatMarked),
     "MOKTA> Parse() Wrong gate address length for '0A0017*" + std::string(20, '#') + "'"},

    // Refused by the single-gate checks: the GateAddress is complete.
    {"BitGateAnalog", "0A0017", kSingle, 0, 0, 1, Bit(0x0A, 1, 7),
     "MOKTA> SingleParse() gate '0A0017' should be DIGITAL"},
    {"WholeGateDigital", "0A001", kSingle, 6, 0, 1, Whole(0x0A, 1),
     "MOKTA> SingleParse() gate '0A001' should be ANALOG"},
    {"WholeGateOtherKind", "0a001", kSingle, 3, 0, 1, Whole(0x0A, 1),
     "MOKTA> SingleParse() gate '0a001' should be ANALOG"},
    {"NegativeKind", "0A001", kSingle, -1, 0, 1, Whole(0x0A, 1),
     "MOKTA> SingleParse() gate '0A001' should be ANALOG"},
    {"IfgDigital", "ifg", kSingle, 6, 0, 1, kIfg,
     "MOKTA> SingleParse() gate 'ifg' should be ANALOG"},
    {"FormatCodeDigital", "0A001.", kSingle, 6, 0, 1, Whole(0x0A, 1, kFormatCode),
     "MOKTA> SingleParse() gate '0A001.' should be ANALOG"},
    {"StringGate", "0A001", kSingle, 7, 0, 1, Whole(0x0A, 1),
     "MOKTA> SingleParse() no STRING gates allowed gate '0A001'"},
    {"StringBitGate", "0A0017", kSingle, 7, 0, 1, Bit(0x0A, 1, 7),
     "MOKTA> SingleParse() no STRING gates allowed gate '0A0017'"},

    // Blocks.
    {"BlockLastParameter126", "0A119", kBlock, 0, 8, 0, Whole(0x0A, 119), ""},
    {"BlockFromZero127", "0A000", kBlock, 0, 127, 0, Whole(0x0A, 0), ""},
    {"BlockOfFormatCodes", "0A001.", kBlock, 0, 4, 0, Whole(0x0A, 1, kFormatCode), ""},
    {"BlockKindNotLookedAt", "0A001", kBlock, 7, 2, 0, Whole(0x0A, 1), ""},
    {"BlockIfg127", "IFG", kBlock, 0, 127, 0, kIfg, ""},
    {"BlockPastParameter126", "0A120", kBlock, 0, 8, 1, Whole(0x0A, 120),
     "MOKTA> Parse() block size out of range block '0A120'"},
    {"BlockIfg128", "IFG", kBlock, 0, 128, 1, kIfg,
     "MOKTA> Parse() block size out of range block 'IFG'"},
    {"BlockOfOne", "0A001", kBlock, 0, 1, 1, Whole(0x0A, 1),
     "MOKTA> Parse() block size out of range block '0A001'"},
    {"BlockNegative", "0A001", kBlock, 0, -5, 1, Whole(0x0A, 1),
     "MOKTA> Parse() block size out of range block '0A001'"},
    {"BlockHuge", "0A127", kBlock, 0, INT32_MAX, 1, Whole(0x0A, 127),
     "MOKTA> Parse() block size out of range block '0A127'"},
    {"BlockOfBits", "0a1200", kBlock, 0, 2, 1, Bit(0x0A, 120, 0),
     "MOKTA> Parse() no spec. dig. gates allowed for blocks '0a1200'"},
    {"BlockBadCharacter", "9A001", kBlock, 0, 2, 1, kFresh,
     "MOKTA> Parse() Illegal character 1 in '9A001'"},
};

class AddressParser : public ::testing::TestWithParam<ParseCase> {};

// The same four checks apply to every row: result, resulting address, the logged lines, and the
// host's string left unchanged.
TEST_P(AddressParser, ResultAddressAndMessage) {
  const ParseCase& c = GetParam();
  const ParseRun run = RunParser(c.code, c.address, c.gateKind, c.blockSize);

  EXPECT_EQ(run.result, c.result);
  EXPECT_EQ(run.address, c.after);
  // An empty message means no line may be logged at all. Otherwise exactly one line must be
  // logged, at the detail level.
  if (c.message.empty()) {
    EXPECT_THAT(run.lines, ::testing::IsEmpty());
  } else {
    EXPECT_THAT(run.lines, ::testing::ElementsAre(LogLine{kLogDetail, c.message}));
  }
  // Checked for every row, refused or not, because Parse reads the host's string in all of them.
  EXPECT_TRUE(run.hostStringIntact);
}

// Names each instantiated test after its row, so a failure reads as
// Cases/AddressParser.TooLong/... rather than by index.
INSTANTIATE_TEST_SUITE_P(Cases, AddressParser, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(AddressParserHostString, ReadOnlyStringIsNeverWritten) {
  // A string literal lives in read-only memory: a write would fault.
  GateParseRecord record{"0a001f", 0, kGateDigital, 0, kFresh};
  // The parse record's string field takes a string literal here, so the address lives in read-only
  // memory and any in-place write would crash the test.
  VpiRequest request{nullptr, kSingle, 0, 0, &record};
  EXPECT_EQ(VpiMain(&request), 0);
  // The lower-case f gives bit 15 without the literal being changed.
  EXPECT_EQ(record.address, Bit(0x0A, 1, 15));
}

// A null address pointer is treated like an empty string: the same message, with '' shown, and
// result 1.
TEST(AddressParserHostString, NullAddressIsRefusedAsEmpty) {
  const LogCapture log;
  GateParseRecord record{nullptr, 0, 0, 0, kFresh};
  VpiRequest request{nullptr, kSingle, 0, 0, &record};
  EXPECT_EQ(VpiMain(&request), 1);
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(LogLine{
                               kLogDetail, "MOKTA> Parse() Illegal Instrument ID 00 in ''"}));
}

// Any bytes of any length: accepted with a well-formed address and no message,
// or refused with exactly one message; the host's string stays as it was.
TEST(AddressParserAnyInput, AcceptedWellFormedOrRefusedWithOneMessage) {
  // A fixed seed makes every run draw the same 20000 inputs, so a failure found here repeats.
  std::mt19937 random(20261211);
  // Weights the draw toward characters the parser treats specially: hex digits, the letters of
  // IFG, '.', '*', blank, tab and a high byte.
  const std::string alphabet = "0123456789abcdefABCDEFifgIFG.* \t\xFF";
  for (int round = 0; round < 20000; ++round) {
    // Lengths 0 to 40 fall on both sides of the 32-character limit.
    const auto length = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    std::string address;
    for (std::size_t i = 0; i < length; ++i) {
      // About one byte in ten comes from 1 to 255. Zero is left out because it would end the C
      // string early, and the parser would see a shorter address than the one reported.
      const bool anyByte = std::uniform_int_distribution<int>(0, 9)(random) == 0;
      address.push_back(anyByte
                            ? static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random))
                            : alphabet[std::uniform_int_distribution<std::size_t>(
                                  0, alphabet.size() - 1)(random)]);
    }
    // Even rounds use kSingle and odd rounds kBlock, so both codes get half the inputs.
    const uint32_t code = (round % 2 == 0) ? kSingle : kBlock;
    // Kinds -1 to 8 cover every kind in the table and some around them. Sizes -2 to 130 straddle
    // both block-size bounds, 2 and 127.
    const int32_t kind = std::uniform_int_distribution<int32_t>(-1, 8)(random);
    const int32_t size = std::uniform_int_distribution<int32_t>(-2, 130)(random);
    const ParseRun run = RunParser(code, address, kind, size);

    // Checked first, so a write into the host's string is reported whatever the result.
    ASSERT_TRUE(run.hostStringIntact) << address;
    if (run.result == 0) {
      ASSERT_THAT(run.lines, ::testing::IsEmpty()) << address;
      // An accepted address must lie in the ranges the table's accepted rows reach: id 0 to 0x8F,
      // pno 0 to 127, format 0 to 4, and bit -1 to 15.
      ASSERT_GE(run.address.instrumentId, 0);
      ASSERT_LE(run.address.instrumentId, 0x8F);
      ASSERT_GE(run.address.pno, 0);
      ASSERT_LE(run.address.pno, 127);
      ASSERT_GE(run.address.format, 0);
      ASSERT_LE(run.address.format, 4);
      ASSERT_GE(run.address.bitNumber, -1);
      ASSERT_LE(run.address.bitNumber, 15);
      // A whole word (bit -1) has width 16; a single bit has width 1.
      ASSERT_EQ(run.address.width, run.address.bitNumber == -1 ? 16 : 1);
    } else {
      // A refusal must return exactly 1 and log exactly one line at the detail level.
      ASSERT_EQ(run.result, 1) << address;
      ASSERT_EQ(run.lines.size(), 1U) << address;
      ASSERT_EQ(run.lines[0].level, kLogDetail);
      // rfind with position 0 matches only at the start, so this is a starts-with test for the
      // message prefix.
      ASSERT_EQ(run.lines[0].message.rfind("MOKTA> ", 0), 0U);
    }
  }
}

}  // namespace
}  // namespace lorvant
