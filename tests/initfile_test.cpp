// The initialisation file: which file is read, and what each kind of line
// does to the gap and the log.

#include "host/initfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lorvant {
namespace {

using ::lorvant::testing::LogCapture;
using ::lorvant::testing::LogLine;
using ::lorvant::testing::ScopedCurrentDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks which MOKTA*.INT file a channel reads at cold start and what each kind of line does to
// the channel's ifg and to the log. Each test runs in its own current directory with the log
// captured. Read passes a cold-start request for a given channel number to ReadInitFile, with ifg
// preset to kStartGap, and returns the ifg afterwards, so a result of 12 means no line set the
// gap. The line cases all write MOKTA05.INT and read channel 5, then compare the gap and every log
// line. The name cases write several candidate files, each setting a different gap, and the gap
// that comes back shows which file was read.
constexpr uint16_t kStartGap = 12;

class InitFileTest : public ::testing::Test {
 protected:
  uint16_t Read(uint32_t channelNumber) {
    // The context is value-initialised, so ifg is the only field that is set before the read.
    ChannelContext channel{};
    channel.ifg = kStartGap;
    // The request carries the channel, the cold-start code and the channel number, which picks the
    // file names tried; the remaining two fields are 0 and null.
    VpiRequest request{&channel, LORVANT_FC_COLD_START, channelNumber, 0, nullptr};
    ReadInitFile(&request);
    return channel.ifg;
  }

  ScopedCurrentDir dir_;
  LogCapture log_;
};

LogLine Gap(const std::string& value) {
  // The value is given as text because the log shows the number as parsed, not the 16-bit gap:
  // "-1" is logged as 4294967295 while ifg becomes 65535.
  return {kLogDetail, "MOKTA> ReadInitFile() IFG = " + value};
}

LogLine Illegal(int line) {
  // The line number counts from 1 and includes empty lines, and this helper always names
  // MOKTA05.INT, so it only fits the channel 5 cases.
  return {kLogOperator,
          "MOKTA> ReadIntFile() illegal line " + std::to_string(line) + " in 'MOKTA05.INT'"};
}

struct LineCase {
  const char* what;
  std::string content;
  uint16_t gap;
  std::vector<LogLine> log;
};

class InitFileLines : public InitFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(InitFileLines, SetTheGapOrAreLogged) {
  const LineCase& c = GetParam();
  ScopedCurrentDir::Write("MOKTA05.INT", c.content);
  EXPECT_EQ(Read(5), c.gap) << c.what;
  EXPECT_THAT(log_.Lines(), ElementsAreArray(c.log)) << c.what;
}

const std::string kPaddedGapLine = "IFG = 9" + std::string(293, ' ') + "\n";

// Worked wraps: 65556 is read as 20 because 65556 - 65536 = 20, and 4294967396 is logged as 100
// because it wraps at 32 bits. Digits end at the first character that is not a digit, so "12abc",
// "20 ms" and "5\0 9" keep only their leading number. A lone carriage return does not end a line,
// so "IFG = 5\rIFG = 6" gives 5. Ctrl-Z stops the read, a leading NUL makes the line illegal, and
// a "#" line is illegal rather than skipped.
INSTANTIATE_TEST_SUITE_P(
    Lines, InitFileLines,
    ::testing::Values(
        LineCase{"lower case", "ifg = 25\n", 25, {Gap("25")}},
        LineCase{"no blanks, zero", "IFG=0\n", 0, {Gap("0")}},
        LineCase{"leading tab, trailing text", "\tIfg = 20 ms\n", 20, {Gap("20")}},
        LineCase{"above 16 bits", "IFG = 65556\n", 20, {Gap("65556")}},
        LineCase{"minus one", "IFG = -1\n", 65535, {Gap("4294967295")}},
        LineCase{"plus sign", "IFG = +8\n", 8, {Gap("8")}},
        LineCase{"beyond 32 bits wraps", "IFG = 4294967396\n", 100, {Gap("100")}},
        LineCase{"digits then letters", "IFG = 12abc\n", 12, {Gap("12")}},
        LineCase{"the last line counts", "IFG = 30\nIFG = 40\n", 40, {Gap("30"), Gap("40")}},
        LineCase{"no equals sign", "IFG 20\n", kStartGap, {Illegal(1)}},
        LineCase{"no number", "IFG =\n", kStartGap, {Illegal(1)}},
        LineCase{"only a sign", "IFG = -\n", kStartGap, {Illegal(1)}},
        LineCase{"no key", " = 5\n", kStartGap, {Illegal(1)}},
        LineCase{"blanks", "   \n", kStartGap, {Illegal(1)}},
        LineCase{"comment", "# gap\nIFG = 7\n", 7, {Illegal(1), Gap("7")}},
        LineCase{"empty lines are counted, not logged", "\n\nIFG 20\n", kStartGap, {Illegal(3)}},
        LineCase{"empty file", "", kStartGap, {}},
        LineCase{"no final line feed", "IFG = 30", 30, {Gap("30")}},
        LineCase{"carriage returns", "IFG = 30\r\n\r\nIFG 1\r\n", 30, {Gap("30"), Illegal(3)}},
        LineCase{"a lone carriage return is a character", "IFG = 5\rIFG = 6\n", 5, {Gap("5")}},
        LineCase{"blank carriage return line", "\r\r\n", kStartGap, {Illegal(1)}},
        LineCase{"Ctrl-Z ends the file", "IFG = 5\n\x1AIFG = 6\n", 5, {Gap("5")}},
        LineCase{"leading NUL", std::string("\0IFG = 5\n", 9), kStartGap, {Illegal(1)}},
        LineCase{"NUL after the number", std::string("IFG = 5\0 9\n", 11), 5, {Gap("5")}},
        LineCase{"binary bytes", "\xFF\xFE\x80\n", kStartGap, {Illegal(1)}},
        LineCase{"long line in pieces",
                 std::string(300, 'x') + "\n",
                 kStartGap,
                 {Illegal(1), Illegal(2)}},
        LineCase{"long gap line", kPaddedGapLine, 9, {Gap("9"), Illegal(2)}}),
    [](const ::testing::TestParamInfo<LineCase>& param) {
      // A case is named by its index because the what texts contain blanks; the what text is
      // streamed with each failed check instead.
      return "Case" + std::to_string(param.index);
    });

TEST_F(InitFileTest, NoFileWarnsAndKeepsTheGap) {
  // With no file at all, ifg keeps its preset value and the only line is a detail-level warning.
  EXPECT_EQ(Read(5), kStartGap);
  EXPECT_THAT(log_.Lines(),
              ElementsAre(LogLine{kLogDetail, "MOKTA> ColdStart() Warning, no initfile found"}));
}

struct NamesCase {
  uint32_t channel;
  std::vector<std::string> present;  // each sets a gap of its position + 1
  uint16_t gap;
};

class InitFileNames : public InitFileTest, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(InitFileNames, TheFirstNameThatOpensIsRead) {
  const NamesCase& c = GetParam();
  for (std::size_t i = 0; i < c.present.size(); ++i) {
    // File i sets a gap of i + 1, so the returned gap tells which of the files was read.
    ScopedCurrentDir::Write(c.present[i], "IFG = " + std::to_string(i + 1) + "\n");
  }
  EXPECT_EQ(Read(c.channel), c.gap);
}

// For channel 5 the order tried is MOKTA05.INT, then MOKTA5.INT, then MOKTA.INT; channel 0
// likewise prefers MOKTA00.INT. Numbers with two or more digits, up to 4294967295, have one
// numbered name.
INSTANTIATE_TEST_SUITE_P(
    Names, InitFileNames,
    ::testing::Values(NamesCase{5, {"MOKTA.INT", "MOKTA5.INT", "MOKTA05.INT"}, 3},
                      NamesCase{5, {"MOKTA.INT", "MOKTA5.INT"}, 2}, NamesCase{5, {"MOKTA.INT"}, 1},
                      NamesCase{12, {"MOKTA.INT", "MOKTA12.INT"}, 2},
                      NamesCase{0, {"MOKTA.INT", "MOKTA0.INT", "MOKTA00.INT"}, 3},
                      NamesCase{0, {"MOKTA.INT", "MOKTA0.INT"}, 2},
                      NamesCase{123, {"MOKTA.INT", "MOKTA123.INT"}, 2},
                      NamesCase{4294967295u, {"MOKTA4294967295.INT"}, 1}));

TEST_F(InitFileTest, TheNameBufferHoldsTheLastNameTried) {
  // OpenInitFile writes each name it tries into this zeroed 32-byte buffer, so the buffer still
  // holds the last name tried after a miss.
  std::array<char, 32> name{};
  EXPECT_EQ(OpenInitFile("MOKTA", name, 7), nullptr);
  // With no file present the last name left in the buffer is MOKTA.INT, so the plain name is tried
  // after the numbered ones.
  EXPECT_STREQ(name.data(), "MOKTA.INT");

  ScopedCurrentDir::Write("MOKTA7.INT", "");
  std::FILE* file = OpenInitFile("MOKTA", name, 7);
  ASSERT_NE(file, nullptr);
  // The FILE* that OpenInitFile returns belongs to the caller, which must close it.
  std::fclose(file);
  EXPECT_STREQ(name.data(), "MOKTA7.INT");
}

TEST_F(InitFileTest, TheIllegalLineMessageNamesTheFileRead) {
  // Channel 3 finds only the plain file, and the illegal-line message names that file rather than
  // a numbered name.
  ScopedCurrentDir::Write("MOKTA.INT", "junk\n");
  Read(3);
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(LogLine{kLogOperator, "MOKTA> ReadIntFile() illegal line 1 in 'MOKTA.INT'"}));
}

}  // namespace
}  // namespace lorvant
