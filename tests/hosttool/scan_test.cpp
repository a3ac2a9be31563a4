// mokta scan's pieces: the id range it takes, the time-out it chooses for a
// line, and how an outcome reads as an answer in its typed row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/scan.h"
#include "core/channel.h"
#include "core/output.h"
#include "core/wire_trace.h"

namespace mokta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- the id range ---------------------------------------------------------------

struct RangeCase {
  // The name becomes the suffix of each test's name through the lambda at the end of the
  // instantiation. gtest accepts only letters, digits and underscores there, so names such as
  // "OneId" carry no blanks or dashes. first and last are the inclusive bounds that the range
  // should come back with.
  const char* name;
  const char* text;
  int first;
  int last;
};

class IdRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(IdRangeTest, ReadsHexadecimalIdsAsAnAddressWritesThem) {
  std::string problem;
  // ParseIdRange returns something that tests as false on failure and otherwise gives first and
  // last. It reports why in problem, which the assertion prints so a failing case shows the
  // parser's own reason.
  const auto range = ParseIdRange(GetParam().text, &problem);
  ASSERT_TRUE(range) << problem;
  EXPECT_EQ(range->first, GetParam().first);
  EXPECT_EQ(range->last, GetParam().last);
}

// A single id such as "05" yields a range whose first equals its last. A 0x or 0X prefix may stand
// on either bound, in any case.
INSTANTIATE_TEST_SUITE_P(
    Ranges, IdRangeTest,
    ::testing::Values(RangeCase{"WholeRange", "00-8F", 0x00, 0x8F},
                      // Hexadecimal, not decimal: 10-20 is sixteen ids and one.
                      RangeCase{"Hexadecimal", "10-20", 0x10, 0x20},
                      RangeCase{"AnyCase", "0a-0F", 0x0A, 0x0F},
                      RangeCase{"OneDigit", "1-f", 0x01, 0x0F},
                      RangeCase{"AsPlantFilesWriteThem", "0x01-0X8f", 0x01, 0x8F},
                      RangeCase{"OneId", "05", 0x05, 0x05},
                      RangeCase{"HighestAlone", "8F", 0x8F, 0x8F}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// says holds only a part of the problem text. The test checks it as a substring, so the rest of
// the wording is free to change.
struct BadRangeCase {
  const char* name;
  const char* text;
  const char* says;
};

class BadIdRangeTest : public ::testing::TestWithParam<BadRangeCase> {};

TEST_P(BadIdRangeTest, IsRefusedSayingWhatIsWrong) {
  std::string problem;
  EXPECT_FALSE(ParseIdRange(GetParam().text, &problem));
  // Every refusal must quote the flag and the text as given. For example "20-10" must read "--ids
  // 20-10: " and then contain "give the lower one first (10-20)".
  EXPECT_THAT(problem, HasSubstr(std::string("--ids ") + GetParam().text + ": "));
  EXPECT_THAT(problem, HasSubstr(GetParam().says));
}

// These cases fall into three groups. Every malformed text shares "give A-B or A", and this
// includes a leading blank, a third hex digit and a bare prefix. A well-formed id above 8F names
// the offending id. A reversed pair suggests the swapped order.
INSTANTIATE_TEST_SUITE_P(
    Ranges, BadIdRangeTest,
    ::testing::Values(BadRangeCase{"Empty", "", "give A-B or A"},
                      BadRangeCase{"DashAlone", "-", "give A-B or A"},
                      BadRangeCase{"NoLast", "01-", "give A-B or A"},
                      BadRangeCase{"NoFirst", "-05", "give A-B or A"},
                      BadRangeCase{"NotHexadecimal", "1G", "give A-B or A"},
                      BadRangeCase{"ThreeDigits", "001-010", "give A-B or A"},
                      BadRangeCase{"PrefixAlone", "0x-05", "give A-B or A"},
                      BadRangeCase{"TwoDashes", "01-02-03", "give A-B or A"},
                      BadRangeCase{"Blank", " 01-02", "give A-B or A"},
                      BadRangeCase{"Decimal", "1.5", "give A-B or A"},
                      BadRangeCase{"PastTheDriversIds", "01-90", "id 90 is outside 00..8F"},
                      BadRangeCase{"FirstPastTheDriversIds", "FF", "id FF is outside 00..8F"},
                      BadRangeCase{"Backwards", "20-10", "give the lower one first (10-20)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- the scan's own time-out ------------------------------------------------------

struct TimeoutCase {
  // Each case is one line's settings and the time-out in ms that ScanTimeoutMs should choose for
  // it.
  const char* name;
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t parity;
  uint16_t stopBits;  // LineSettings code: 0 one, 1 one and a half, 2 two
  int timeoutMs;
};

class ScanTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// The expected values fit three characters of one start bit, the data bits, one parity bit unless
// none, and the stop bits. The result is rounded up to a multiple of 10 ms, with at least 30. For
// SlowestLine, 1+8+1+2 is 12 bits, and 36 bits at 50 baud is 720 ms. For Baud600, 33 bits at 600
// baud is 55 ms, which becomes 60.
TEST_P(ScanTimeoutTest, CoversThreeCharactersAndNeverLessThan30Ms) {
  LineOptions line;
  line.baudRate = GetParam().baudRate;
  line.dataBits = GetParam().dataBits;
  line.parity = GetParam().parity;
  line.stopBits = GetParam().stopBits;
  EXPECT_EQ(ScanTimeoutMs(line), GetParam().timeoutMs);
}

INSTANTIATE_TEST_SUITE_P(Lines, ScanTimeoutTest,
                         ::testing::Values(
                             // 11 bits at 9600 baud: three characters are 3.4 ms.
                             TimeoutCase{"Default", 9600, 8, kParityEven, 0, 30},
                             // 27.5 ms, rounded up to the driver's unit of 10 ms.
                             TimeoutCase{"Baud1200", 1200, 8, kParityEven, 0, 30},
                             TimeoutCase{"Baud600", 600, 8, kParityEven, 0, 60},
                             // 10 bits without parity: 100 ms exactly.
                             TimeoutCase{"Baud300NoParity", 300, 8, kParityNone, 0, 100},
                             // 7 data bits, parity, one and a half stop bits: 10.5 bits.
                             TimeoutCase{"OneAndAHalfStopBits", 300, 7, kParityOdd, 1, 110},
                             TimeoutCase{"SlowestLine", 50, 8, kParityEven, 2, 720}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- answers and their rows -----------------------------------------------------------

Outcome OutcomeOf(int32_t result, bool noParameter, uint16_t value, const char* message) {
  // Every outcome carries one value, even one that isn't data, so the rows can show that only a
  // data answer keeps it. The latency of 28.54 checks rounding to one decimal, which gives 28.5.
  Outcome outcome;
  outcome.result = result;
  outcome.noParameter = noParameter;
  outcome.values = {value};
  outcome.latencyMs = 28.54;
  outcome.message = message;
  return outcome;
}

// Joins each cell's JSON with single blanks so that a whole row compares as one string.
std::string JsonOf(const std::vector<Cell>& row) {
  std::string text;
  for (const Cell& cell : row) {
    text += text.empty() ? "" : " ";
    text += JsonText(cell.json);
  }
  return text;
}

struct AnswerCase {
  const char* name;
  int id;
  Outcome outcome;
  const char* json;  // the row's cells as JSON, after the time
  // The id this one is an alias of, passed as the last argument of ScanRowOf. nullopt means the
  // row is treated as an instrument of its own.
  std::optional<int> aliasOf = std::nullopt;
};

class ScanRowTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ScanRowTest, NamesTheAnswerAndTypesEveryCell) {
  WireFigures wire;
  wire.measured = true;
  // Only an answer that came back has a turnaround. A no-reply outcome leaves the list empty, so
  // the None case expects null in that cell.
  if (GetParam().outcome.result != kResultNoReply) {
    wire.turnaroundsMs = {16.31};
  }
  const std::vector<Cell> row = kScanColumns.CellsOf(
      ScanRowOf(GetParam().id, "01000", GetParam().outcome, wire, GetParam().aliasOf));
  // The first cell is the time, which changes from run to run, so it is dropped before comparing.
  EXPECT_EQ(JsonOf(std::vector<Cell>(row.begin() + 1, row.end())), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ScanRowTest,
    ::testing::Values(
        AnswerCase{"Data", 0x01, OutcomeOf(0, false, 252, ""),
                   R"("01" "01000" "data" 252 28.5 16.3 "")"},
        // The value the buffer held is no reading: only data has a value.
        AnswerCase{
            "Eot", 0x0A, OutcomeOf(1, true, 7, "no such parameter: the instrument answered EOT"),
            R"("0A" "01000" "eot" null 28.5 16.3 "no such parameter: the instrument answered EOT")"},
        AnswerCase{"Fault", 0x21, OutcomeOf(1, false, 0, "MOKTA> Receive() Reply with NAK"),
                   R"("21" "01000" "fault" null 28.5 16.3 "Receive() Reply with NAK")"},
        AnswerCase{"None", 0x3F, OutcomeOf(2, false, 0, "MOKTA> Receive() No reply"),
                   R"("3F" "01000" "none" null 28.5 null "Receive() No reply")"},
        // Ids 80 to 8F share their address byte with 00 to 0F: one instrument
        // answers to both. Where 01 did not answer in the scan, 81 may be an
        // instrument of its own.
        AnswerCase{"SharedAddressByte", 0x81, OutcomeOf(0, false, 252, ""),
                   R"("81" "01000" "data" 252 28.5 16.3 "the same address byte (81) as id 01")"},
        // Where 01 answered, 81 is that instrument again.
        AnswerCase{
            "Alias", 0x81, OutcomeOf(0, false, 252, ""),
            R"json("81" "01000" "data" 252 28.5 16.3 "alias of id 01: the same address byte (81)")json",
            0x01}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- the count of instruments ------------------------------------------------------

struct TallyCase {
  // answers are fed to Add in this order, because whether a high id is an alias depends on what
  // its low id already answered. aliases lists pairs of (high id, low id).
  const char* name;
  std::vector<std::pair<int, Answer>> answers;  // in the order probed
  IdRange range;
  const char* stoppedHow;
  const char* summary;  // after 0.5 s
  std::vector<std::pair<int, int>> aliases;
};

class ScanTallyTest : public ::testing::TestWithParam<TallyCase> {};

TEST_P(ScanTallyTest, CountsInstrumentsNotTheIdsTheyAnswerTo) {
  ScanTally tally;
  for (const auto& [id, answer] : GetParam().answers) {
    tally.Add(id, answer);
  }
  // Tally with 0.5 s elapsed. Counts agree in number ("1 instrument answers", "1 id"). The stopped
  // case reports 2 of the range's 144 ids (00 to 8F) and appends stoppedHow.
  EXPECT_EQ(tally.Summary(GetParam().range, 0.5, GetParam().stoppedHow), GetParam().summary);
  EXPECT_EQ(tally.Aliases(), GetParam().aliases);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanTallyTest,
    ::testing::Values(
        TallyCase{"TwoInstrumentsOneAlias",
                  {{0x00, Answer::kNone},
                   {0x01, Answer::kData},
                   {0x02, Answer::kData},
                   {0x80, Answer::kNone},
                   {0x81, Answer::kData},
                   {0x82, Answer::kNone}},
                  {0x00, 0x82},
                  "",
                  "2 instruments answer (data 2, eot 0, fault 0); 6 ids probed in 0.5 s\n"
                  "aliases (ids 80 to 8F go out as the address byte of 00 to 0F): 81 is 01",
                  {{0x81, 0x01}}},
        // An alias counts as its instrument's first answer, whatever it
        // answers itself.
        TallyCase{"AliasesOfAnEotAndAFault",
                  {{0x05, Answer::kEot},
                   {0x0F, Answer::kFault},
                   {0x85, Answer::kData},
                   {0x8F, Answer::kFault}},
                  {0x00, 0x8F},
                  "",
                  "2 instruments answer (data 0, eot 1, fault 1); 4 ids probed in 0.5 s\n"
                  "aliases (ids 80 to 8F go out as the address byte of 00 to 0F): 85 is 05, "
                  "8F is 0F",
                  {{0x85, 0x05}, {0x8F, 0x0F}}},
        // Without 01 in the range, 81 is the instrument.
        TallyCase{"HighIdAlone",
                  {{0x81, Answer::kData}},
                  {0x81, 0x81},
                  "",
                  "1 instrument answers (data 1, eot 0, fault 0); 1 id probed in 0.5 s",
                  {}},
        // 01 silent (a fault passing, say) and 81 answering: one instrument.
        TallyCase{"FirstIdSilent",
                  {{0x01, Answer::kNone}, {0x81, Answer::kData}},
                  {0x01, 0x81},
                  "",
                  "1 instrument answers (data 1, eot 0, fault 0); 2 ids probed in 0.5 s",
                  {}},
        TallyCase{"NobodyAnswers",
                  {{0x10, Answer::kNone}},
                  {0x10, 0x10},
                  "",
                  "0 instruments answer (data 0, eot 0, fault 0); 1 id probed in 0.5 s",
                  {}},
        TallyCase{"StoppedEarly",
                  {{0x00, Answer::kNone}, {0x01, Answer::kData}},
                  {0x00, 0x8F},
                  "by Ctrl-C",
                  "1 instrument answers (data 1, eot 0, fault 0); 2 of 144 ids probed in 0.5 s, "
                  "stopped by Ctrl-C",
                  {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Pins the names and their order. The cells from CellsOf follow this order, with time first, which
// is why the row comparisons drop one leading cell.
TEST(ScanRowTest, ColumnsAreStable) {
  EXPECT_THAT(kScanColumns.Names(), ElementsAre("time", "id", "gate", "answer", "value",
                                                "latency_ms", "turnaround_ms", "message"));
}

// The table for people is printed as ids answer, before the widest cell is
// known: the header's columns stay where the widest cells of each column
// put them.
TEST(ScanRowTest, TheTableLinesUpWithTheWidestCells) {
  // Each cell is at its widest here. 65535 is the largest uint16_t, and 99999.94 prints at one
  // decimal as 99999.9, both for latency and for turnaround.
  Outcome widest = OutcomeOf(0, false, 65535, "");
  widest.latencyMs = 99999.94;
  WireFigures wire;
  wire.measured = true;
  wire.turnaroundsMs = {99999.94};
  const RowReport<ScanRow> report(kScanColumns);
  // The report writes to a FILE*, so a temporary file captures the header and rows. The file is
  // then rewound and read back, up to 1024 bytes.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  report.PrintTableHeader(out);
  report.PrintRow(OutputFormat::kTable, ScanRowOf(0x8F, "8F000", widest, wire, std::nullopt), out);
  report.PrintRow(OutputFormat::kTable,
                  ScanRowOf(0x81, "81000", OutcomeOf(0, false, 7, ""), wire, 0x01), out);
  std::rewind(out);
  std::string text(1024, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  std::vector<std::string> lines;
  // Splits at each '\n'. As long as the output ends in a newline, the last line leaves start at
  // the text's size, so the loop ends without pushing an empty entry.
  for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
  }
  // One header and two rows. More or fewer lines would mean the header or a row broke across lines
  // or went missing.
  ASSERT_EQ(lines.size(), 3U) << text;
  // Where each column starts: after the blanks that end the one before.
  const auto starts = [](const std::string& line) {
    // A column starts at 0 or just after a run of two or more blanks. Single blanks inside a cell,
    // such as in "alias of id 01", don't split it.
    std::vector<std::size_t> found{0};
    for (std::size_t at = line.find("  "); at != std::string::npos; at = line.find("  ", at)) {
      // The search skips the whole run of blanks, so the next search begins inside the following
      // cell and not in the same run.
      at = line.find_first_not_of(' ', at);
      found.push_back(at);
    }
    return found;
  };
  // The header is pinned literally. The id column is two wide, and gate is five wide, as "8F000"
  // is, followed by two blanks. For example, "gate" is followed by three blanks before "answer".
  EXPECT_THAT(lines[0], ::testing::StartsWith("time                      id  gate   answer"));
  // The header is printed before any row is seen. These checks hold only if each row pads its
  // cells to the same fixed widths the header was laid out for.
  EXPECT_EQ(starts(lines[1]), starts(lines[0])) << lines[1];
  EXPECT_EQ(starts(lines[2]), starts(lines[0])) << lines[2];
}

}  // namespace
}  // namespace mokta
