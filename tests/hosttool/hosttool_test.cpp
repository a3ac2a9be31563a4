// The host tool's own pieces: statistics, output encodings, gate texts, the
// poll configuration file and the turnaround taken from the wire trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/channel.h"
#include "core/output.h"
#include "core/stats.h"
#include "core/wire_trace.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"
#include "platform/platform.h"
#include "poll/poll.h"
#include "poll/poll_rows.h"
#include "support/environment.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include "tty/port_names.h"
#endif

namespace mokta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- statistics ---------------------------------------------------------------

TEST(SummariseTest, TakesPercentilesByNearestRank) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) {
    hundred.push_back(i);
  }
  const Summary summary = Summarise(hundred);
  EXPECT_EQ(summary.count, 100U);
  EXPECT_EQ(summary.min, 1);
  EXPECT_EQ(summary.p50, 50);
  EXPECT_EQ(summary.p95, 95);
  EXPECT_EQ(summary.p99, 99);
  EXPECT_EQ(summary.max, 100);
  EXPECT_DOUBLE_EQ(summary.mean, 50.5);

  const Summary one = Summarise({7.5});
  EXPECT_EQ(one.p50, 7.5);
  EXPECT_EQ(one.p99, 7.5);
  EXPECT_EQ(Summarise({}).count, 0U);
  EXPECT_EQ(Describe(Summarise({})), "-");
}

// ---- output encodings ---------------------------------------------------------

struct EscapeCase {
  std::string text;
  std::string csv;
  std::string json;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, QuotesWhatNeedsQuoting) {
  EXPECT_EQ(CsvField(GetParam().text), GetParam().csv);
  EXPECT_EQ(JsonText(Text(GetParam().text).json), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    ::testing::Values(EscapeCase{"plain", "plain", "\"plain\""},
                      EscapeCase{"a,b", "\"a,b\"", "\"a,b\""},
                      EscapeCase{"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\""},
                      EscapeCase{"back\\slash", "back\\slash", "\"back\\\\slash\""},
                      EscapeCase{"two\nlines", "\"two\nlines\"", "\"two\\nlines\""},
                      EscapeCase{"bell\a", "bell\a", "\"bell\\u0007\""},
                      EscapeCase{"tab\tcr\r", "\"tab\tcr\r\"", "\"tab\\tcr\\r\""},
                      // UTF-8 stays as it is; a byte that is no UTF-8 (a
                      // message in a code page) becomes U+FFFD, not broken JSON.
                      EscapeCase{"25 \u00b0C", "25 \u00b0C", "\"25 \u00b0C\""},
                      EscapeCase{"25 \xb0", "25 \xb0", "\"25 \ufffd\""},
                      EscapeCase{"", "", "\"\""}));

// What print writes to a file.
std::string Printed(const std::function<void(std::FILE*)>& print) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) {
    return "";
  }
  print(out);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

template <typename Row>
std::string Printed(const RowReport<Row>& report, OutputFormat format) {
  return Printed([&](std::FILE* out) { report.Print(format, out); });
}

// A row as the commands have them. Its fields stand in another order than
// its columns: the column table decides the output's order.
struct GateRow {
  Cell message = Null();
  Cell gate = Null();
  Cell latency = Null();
  Cell value = Null();
};

constexpr Columns<GateRow> kGateColumns{
    {"gate", &GateRow::gate},
    {"value", &GateRow::value},
    {"latency", &GateRow::latency},
    {"message", &GateRow::message},
};

// Numbers stay numbers, nothing is null (an empty CSV cell), a block's
// values an array; an empty message is still a string. The columns come in
// the table's order, the cells under their own names.
TEST(ReportTest, EachCellKeepsItsTypeInJsonAndItsTextInCsv) {
  RowReport<GateRow> report(kGateColumns);
  report.Add({.message = Text(""), .gate = Text("01001"), .value = Number(251LL)});
  report.Add({.message = Text("a,b"),
              .gate = Text("01002:3"),
              .latency = Number(12.345, 1),
              .value = Numbers({1, 65535, 0})});
  EXPECT_EQ(Printed(report, OutputFormat::kJson),
            "[\n  {\"gate\":\"01001\",\"value\":251,\"latency\":null,\"message\":\"\"},\n"
            "  {\"gate\":\"01002:3\",\"value\":[1,65535,0],\"latency\":12.3,\"message\":\"a,b\"}\n"
            "]\n");
  EXPECT_EQ(Printed(report, OutputFormat::kCsv),
            "gate,value,latency,message\n01001,251,,\n01002:3,1 65535 0,12.3,\"a,b\"\n");
  EXPECT_EQ(Printed(report, OutputFormat::kTable),
            "gate     value      latency  message\n"
            "01001    251\n"
            "01002:3  1 65535 0  12.3     a,b\n");
}

// A field the row leaves out is null: JSON null and an empty cell, never
// the empty string a message of nothing is.
TEST(ReportTest, AFieldLeftOutIsNull) {
  RowReport<GateRow> report(kGateColumns);
  report.Add({.gate = Text("01001")});
  EXPECT_EQ(Printed(report, OutputFormat::kJson),
            "[\n  {\"gate\":\"01001\",\"value\":null,\"latency\":null,\"message\":null}\n]\n");
  EXPECT_EQ(Printed(report, OutputFormat::kCsv), "gate,value,latency,message\n01001,,,\n");
  EXPECT_EQ(JsonText(Cell{}.json), JsonText(Null().json));
}

// A measured figure carries in JSON the number its text shows, no more
// digits; the JSON number drops the text's trailing zeros, and what is no
// number is null.
struct FigureCase {
  double value;
  int decimals;
  const char* text;
  const char* json;
};

class FigureTest : public ::testing::TestWithParam<FigureCase> {};

TEST_P(FigureTest, JsonIsTheNumberTheTextShows) {
  const Cell cell = Number(GetParam().value, GetParam().decimals);
  EXPECT_EQ(cell.text, GetParam().text);
  EXPECT_EQ(JsonText(cell.json), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Figures, FigureTest,
                         ::testing::Values(FigureCase{21.5, 1, "21.5", "21.5"},
                                           FigureCase{-0.1, 1, "-0.1", "-0.1"},
                                           FigureCase{28.94, 1, "28.9", "28.9"},
                                           FigureCase{16.0, 1, "16.0", "16.0"},
                                           FigureCase{-0.04, 1, "-0.0", "-0.0"},
                                           FigureCase{7408.260081, 6, "7408.260081", "7408.260081"},
                                           FigureCase{7408.26, 6, "7408.260000", "7408.26"},
                                           FigureCase{std::nan(""), 1, "nan", "null"}));

// Each JSON line parses back to its cells, in the columns' order, whatever
// the text holds: quotes, backslashes, control characters, UTF-8.
TEST(ReportTest, JsonRowsParseBackToTheirCells) {
  const std::string message = "say \"hi\" \\ tab\t cr\r nul\x01 25 \u00b0C \u2581";
  const RowReport<GateRow> report(kGateColumns);
  const std::string line = Printed([&](std::FILE* out) {
    report.PrintRow(OutputFormat::kJson,
                    {.message = Text(message),
                     .gate = Text("01000:2"),
                     .latency = Number(28.94, 1),
                     .value = Numbers({7, 65535})},
                    out);
  });
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object, one line";
  const auto row = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(row.dump(), R"({"gate":"01000:2","value":[7,65535],"latency":28.9,"message":)" +
                            nlohmann::ordered_json(message).dump() + "}");
  EXPECT_EQ(row["message"].get<std::string>(), message);
}

// A sparkline as the live table shows it.
struct TrendRow {
  Cell trend = Null();
  Cell state = Null();
};

constexpr Columns<TrendRow> kTrendColumns{{"trend", &TrendRow::trend}, {"state", &TrendRow::state}};

// A table's columns line up on the terminal also after cells of
// multi-byte characters (a sparkline's blocks take one column each).
TEST(ReportTest, TableColumnsLineUpAfterMultiByteCharacters) {
  RowReport<TrendRow> report(kTrendColumns);
  report.Add({.trend = Text("\u2581\u2588\u2584"), .state = Text("ok")});
  report.Add({.trend = Text("\u2584"), .state = Text("failed")});
  EXPECT_EQ(Printed(report, OutputFormat::kTable),
            "trend  state\n\u2581\u2588\u2584    ok\n\u2584      failed\n");
}

// A table printed a row at a time, as rows come, cannot measure its cells
// first: each column takes the width its table gives it, or its name's
// where that is wider, whatever the row holds.
struct ProbeRow {
  Cell id = Null();
  Cell trend = Null();
  Cell answer = Null();
  Cell message = Null();
};

constexpr Columns<ProbeRow> kProbeColumns{
    {"id", &ProbeRow::id, 4},
    {"trend", &ProbeRow::trend, 3},
    {"answer", &ProbeRow::answer},
    {"message", &ProbeRow::message},
};

TEST(ReportTest, ATablePrintedRowByRowKeepsItsWidths) {
  const RowReport<ProbeRow> report(kProbeColumns);
  const std::string text = Printed([&](std::FILE* out) {
    report.PrintTableHeader(out);
    report.PrintRow(OutputFormat::kTable,
                    {.id = Text("0A"),
                     .trend = Text("\u2581\u2588"),
                     .answer = Text("data"),
                     .message = Text("")},
                    out);
    report.PrintRow(OutputFormat::kTable,
                    {.id = Text("81"), .answer = Text("none"), .message = Text("no reply")}, out);
    // A cell wider than its column pushes the rest of its own line only.
    report.PrintRow(OutputFormat::kTable, {.id = Text("0x1234"), .answer = Text("eot")}, out);
  });
  EXPECT_EQ(text,
            "id    trend  answer  message\n"
            "0A    \u2581\u2588     data\n"
            "81           none    no reply\n"
            "0x1234         eot\n");
}

// The transaction's time: UTC, milliseconds truncated, leap days and the
// turn of a year and of the millennium's centuries as the calendar has them.
struct TimeCase {
  long long msSinceEpoch;
  std::string text;
};

class IsoTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(IsoTimeTest, IsUtcWithMilliseconds) {
  const std::chrono::system_clock::time_point moment{
      std::chrono::milliseconds(GetParam().msSinceEpoch)};
  EXPECT_EQ(IsoTime(moment), GetParam().text);
  EXPECT_EQ(JsonText(Time(moment).json), "\"" + GetParam().text + "\"");
}

INSTANTIATE_TEST_SUITE_P(Moments, IsoTimeTest,
                         ::testing::Values(TimeCase{0, "1970-01-01T00:00:00.000Z"},
                                           TimeCase{1797087873123, "2026-12-12T15:04:33.123Z"},
                                           TimeCase{951868799999, "2000-02-29T23:59:59.999Z"},
                                           TimeCase{951868800000, "2000-03-01T00:00:00.000Z"},
                                           TimeCase{1798761599001, "2026-12-31T23:59:59.001Z"},
                                           TimeCase{4102444800000, "2100-01-01T00:00:00.000Z"}));

TEST(IsoTimeTest, DropsTheMicrosecondsInsteadOfRoundingThem) {
  const std::chrono::system_clock::time_point moment{std::chrono::microseconds(1999)};
  EXPECT_EQ(IsoTime(moment), "1970-01-01T00:00:00.001Z");
}

// ---- gate texts -----------------------------------------------------------------

struct GateTextCase {
  const char* text;
  const char* address;
  int count;  // 0: a single gate
  const char* label;
};

class GateFromTextTest : public ::testing::TestWithParam<GateTextCase> {};

TEST_P(GateFromTextTest, TakesAnOptionalBlockSizeAndKeepsItInItsLabel) {
  std::string problem;
  const auto gate = GateFromText(GetParam().text, &problem);
  ASSERT_TRUE(gate) << problem;
  EXPECT_EQ(gate->address, GetParam().address);
  EXPECT_EQ(gate->count, GetParam().count);
  EXPECT_EQ(gate->Label(), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Texts, GateFromTextTest,
                         ::testing::Values(GateTextCase{"0A001", "0A001", 0, "0A001"},
                                           GateTextCase{"01010:127", "01010", 127, "01010:127"},
                                           GateTextCase{"01010:2", "01010", 2, "01010:2"},
                                           // A block of one is a single read.
                                           GateTextCase{"01010:1", "01010", 0, "01010"}));

TEST(GateFromTextTest, RefusesABadBlockSizeAndSaysTheRange) {
  std::string problem;
  for (const char* bad : {"01010:0", "01010:128", "01010:", "01010:x", ":8", "01010:8x"}) {
    EXPECT_FALSE(GateFromText(bad, &problem)) << bad;
    EXPECT_THAT(problem, HasSubstr(bad)) << bad;
  }
  GateFromText("01010:0", &problem);
  EXPECT_THAT(problem, HasSubstr("from 1 (a single read) to 127"));
}

// ---- gates as the driver parsed them --------------------------------------------

Gate Parsed(const char* address, int count, int32_t format, int32_t pno, int32_t bit) {
  Gate gate;
  gate.address = address;
  gate.count = count;
  gate.parsed = GateAddress{1, format, pno, bit, bit >= 0 ? 1 : 16};
  return gate;
}

struct WriteValueCase {
  const char* name;
  Gate gate;
  uint16_t value;
  bool fits;
};

class ValueFitsGateTest : public ::testing::TestWithParam<WriteValueCase> {};

TEST_P(ValueFitsGateTest, TakesOnlyWhatTheGateCanHold) {
  std::string problem;
  EXPECT_EQ(ValueFitsGate(GetParam().gate, GetParam().value, &problem), GetParam().fits);
  EXPECT_EQ(problem.empty(), GetParam().fits) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValueFitsGateTest,
    ::testing::Values(WriteValueCase{"WholeValueMax", Parsed("01006", 0, 0, 6, -1), 65535, true},
                      WriteValueCase{"BitOne", Parsed("010065", 0, 0, 6, 5), 1, true},
                      WriteValueCase{"BitZero", Parsed("010065", 0, 0, 6, 5), 0, true},
                      WriteValueCase{"BitTwo", Parsed("010065", 0, 0, 6, 5), 2, false},
                      WriteValueCase{"BitWord", Parsed("010065", 0, 0, 6, 5), 65535, false},
                      WriteValueCase{"FormatCodeFour", Parsed("01006.", 0, 2, 6, -1), 4, true},
                      WriteValueCase{"FormatCodeFive", Parsed("01006.", 0, 2, 6, -1), 5, false},
                      WriteValueCase{"MarkedFormatCode", Parsed("01006.*", 0, 3, 6, -1), 5, false},
                      // The gap in milliseconds, not a format code.
                      WriteValueCase{"InterFrameGap", Parsed("IFG", 0, 4, 0, -1), 20, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- poll's streamed rows -----------------------------------------------------------

// Each row's cells as JSON, in the stream's columns.
std::vector<std::string> Json(const std::vector<PollRow>& rows) {
  std::vector<std::string> texts;
  for (const PollRow& row : rows) {
    std::string text;
    for (const Cell& cell : kPollColumns.CellsOf(row)) {
      text += text.empty() ? "" : " ";
      text += JsonText(cell.json);
    }
    texts.push_back(text);
  }
  return texts;
}

// What a trace showed of a transaction: a turnaround and its frame counts.
WireFigures Traced(double turnaroundMs, int attempts, int naks) {
  WireFigures wire;
  wire.measured = true;
  wire.turnaroundsMs = {turnaroundMs};
  wire.attempts = attempts;
  wire.naks = naks;
  return wire;
}

TEST(StreamRowsTest, ABlockIsOneJsonArrayOrOneCsvRowPerParameter) {
  const Gate block = Parsed("01000", 3, 0, 10, -1);
  Outcome outcome;
  outcome.values = {300, 481, 5};
  outcome.latencyMs = 41.25;
  EXPECT_THAT(
      Json(StreamRows(OutputFormat::kJson, 2, "P", block, outcome, Traced(16.3, 2, 1))),
      ElementsAre(
          R"("1970-01-01T00:00:00.000Z" 2 "P" "01000:3" 10 [300,481,5] 0 41.2 16.3 2 1 "")"));
  // The transaction's figures go on the block's first row only.
  EXPECT_THAT(
      Json(StreamRows(OutputFormat::kCsv, 2, "P", block, outcome, Traced(16.3, 1, 0))),
      ElementsAre(R"("1970-01-01T00:00:00.000Z" 2 "P" "01000:3" 10 300 0 41.2 16.3 1 0 "")",
                  R"("1970-01-01T00:00:00.000Z" 2 "P" "01000:3" 11 481 0 null null null null "")",
                  R"("1970-01-01T00:00:00.000Z" 2 "P" "01000:3" 12 5 0 null null null null "")"));
}

TEST(StreamRowsTest, SingleValuesAreNumbersAndFailuresHaveNone) {
  const Gate format = Parsed("01005.", 0, 2, 5, -1);
  Outcome good;
  good.values = {3};
  // Without a trace nothing was measured or counted.
  EXPECT_THAT(
      Json(StreamRows(OutputFormat::kJson, 1, "P", format, good, WireFigures{})),
      ElementsAre(R"("1970-01-01T00:00:00.000Z" 1 "P" "01005." 5 3 0 0.0 null null null "")"));
  Outcome failed;
  failed.result = 2;
  failed.values = {0, 0};
  failed.latencyMs = 250;
  failed.message = "Receive() No reply";
  // Traced, a silent instrument: one request, three NAKs, no turnaround.
  WireFigures silent;
  silent.measured = true;
  silent.attempts = 1;
  silent.naks = 3;
  EXPECT_THAT(
      Json(StreamRows(OutputFormat::kCsv, 1, "P", Parsed("01000", 2, 0, 0, -1), failed, silent)),
      ElementsAre(
          R"("1970-01-01T00:00:00.000Z" 1 "P" "01000:2" 0 null 2 250.0 null 1 3 "Receive() No reply")"));
  // The pseudo-gate has no parameter, no latency and no frames of its own.
  Outcome gap;
  gap.values = {12};
  EXPECT_THAT(
      Json(StreamRows(OutputFormat::kJson, 1, "P", Parsed("IFG", 0, 4, 0, -1), gap, silent)),
      ElementsAre(R"("1970-01-01T00:00:00.000Z" 1 "P" "IFG" null 12 0 null null null null "")"));
}

// ---- poll configuration -------------------------------------------------------------

class PollConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::ofstream("poll.toml") << text;
    return "poll.toml";
  }

  lorvant::testing::ScopedCurrentDir dir_;
};

TEST_F(PollConfigTest, ReadsChannelsWithTheirSettingsAndGates) {
  PollConfig plan;
  std::string problem;
  ASSERT_TRUE(LoadPollConfig(
      Write("interval = 250\nrounds = 4\n"
            "[[channel]]\nport = \"/dev/ttyS4\"\nbaud = 19200\nparity = \"none\"\n"
            "stop_bits = 2\ntimeout = 300\nnumber = 3\ngates = [\"01001\", \"01010:8\"]\n"
            "[[channel]]\nport = \"COM2\"\ngates = [\"02001\"]\n"),
      plan, &problem))
      << problem;
  EXPECT_EQ(plan.intervalMs, 250);
  EXPECT_EQ(plan.rounds, 4);
  ASSERT_EQ(plan.channels.size(), 2U);
  const LineOptions& first = plan.channels[0].line;
  EXPECT_EQ(first.port, "/dev/ttyS4");
  EXPECT_EQ(first.baudRate, 19200);
  EXPECT_EQ(first.parity, kParityNone);
  EXPECT_EQ(first.stopBits, 2);
  EXPECT_EQ(first.timeoutMs, 300);
  EXPECT_EQ(first.channelNumber, 3U);
  EXPECT_THAT(plan.channels[0].gates, ElementsAre("01001", "01010:8"));
  EXPECT_EQ(plan.channels[0].topics.size(), 2U) << "a topic for each gate of a file";
  const LineOptions& second = plan.channels[1].line;
  EXPECT_EQ(second.baudRate, 9600);
  EXPECT_EQ(second.parity, kParityEven);
}

struct BadConfig {
  const char* name;
  const char* text;
  const char* message;  // what the problem must say, after "poll.toml:LINE: "
};

class BadPollConfigTest : public PollConfigTest, public ::testing::WithParamInterface<BadConfig> {};

TEST_P(BadPollConfigTest, IsRefusedWithFileLineAndReason) {
  PollConfig plan;
  std::string problem;
  EXPECT_FALSE(LoadPollConfig(Write(GetParam().text), plan, &problem));
  EXPECT_THAT(problem, HasSubstr(GetParam().message));
  EXPECT_THAT(problem, ::testing::StartsWith("poll.toml:"));
}

// The gateway's file is a poll file too: its gates may be tables that name
// their topic and allow writes, and its [mqtt] table is the gateway's.
TEST_F(PollConfigTest, TakesTheGatewaysGateTablesAndLeavesItsMqttTable) {
  PollConfig plan;
  std::string problem;
  ASSERT_TRUE(LoadPollConfig(
      Write("[mqtt]\nurl = \"mqtt://b\"\n[[channel]]\nport = \"x\"\ngates = [\"01000\", "
            "{ gate = \"01001\", name = \"sp\", writable = true }, { gate = \"01010:4\" }]\n"),
      plan, &problem))
      << problem;
  const PollChannel& channel = plan.channels[0];
  EXPECT_THAT(channel.gates, ElementsAre("01000", "01001", "01010:4"));
  ASSERT_EQ(channel.topics.size(), 3U);
  EXPECT_EQ(channel.topics[0].name, "01000");
  EXPECT_FALSE(channel.topics[0].writable);
  EXPECT_EQ(channel.topics[1].name, "sp");
  EXPECT_TRUE(channel.topics[1].writable);
  EXPECT_EQ(channel.topics[2].name, "01010:4");
}

TEST_F(PollConfigTest, AMissingFileIsSaidToBeMissing) {
  PollConfig plan;
  std::string problem;
  EXPECT_FALSE(LoadPollConfig("missing.toml", plan, &problem));
  EXPECT_EQ(problem, "missing.toml: the configuration file does not exist");
}

TEST_F(PollConfigTest, KeepsWhereEachGateStandsAndTakesOneAndAHalfStopBits) {
  PollConfig plan;
  std::string problem;
  ASSERT_TRUE(LoadPollConfig(Write("[[channel]]\nport=\"x\"\nstop_bits = 1.5\ndata_bits = "
                                   "5\ngates=[\"01001\",\n  \"IFG\"]\n"),
                             plan, &problem))
      << problem;
  EXPECT_EQ(plan.channels[0].line.stopBits, 1);
  EXPECT_THAT(plan.channels[0].gateOrigins, ElementsAre("poll.toml:5: ", "poll.toml:6: "));
}

TEST_F(PollConfigTest, AFramingNoPortTakesIsRefusedAtItsStopBits) {
  const struct {
    const char* settings;
    const char* problem;
  } cases[] = {
      {"stop_bits = 1.5\n", "poll.toml:3: 1.5 stop bits need 5 data bits"},
      {"data_bits = 7\nstop_bits = 1.5\n", "poll.toml:4: 1.5 stop bits need 5 data bits"},
      {"data_bits = 5\nstop_bits = 2\n", "poll.toml:4: 2 stop bits need 6 to 8 data bits"},
  };
  for (const auto& c : cases) {
    PollConfig plan;
    std::string problem;
    EXPECT_FALSE(LoadPollConfig(
        Write(std::string("[[channel]]\nport=\"x\"\n") + c.settings + "gates=[\"01001\"]\n"), plan,
        &problem));
    EXPECT_THAT(problem, HasSubstr(c.problem)) << c.settings;
  }
}

TEST_F(PollConfigTest, TwoNamesOfOneDeviceAreOnePort) {
  std::ofstream("device") << "";
  std::error_code noLinks;  // a Windows account may not make links
  std::filesystem::create_symlink("device", "link", noLinks);
  if (!noLinks) {
    EXPECT_TRUE(SamePort("link", "device"));
  }
  // Windows names one port in any case, with or without the device prefix.
  const struct {
    const char* first;
    const char* second;
    bool same;
  } names[] = {
      {"COM3", "com3", true},          {"COM5", "\\\\.\\COM5", true},
      {"\\\\.\\com12", "COM12", true}, {"\\\\.\\COM5", "\\\\.\\com5", true},
      {"COM3", "COM30", false},        {"\\\\.\\COM3", "COM30", false},
      {"device", "missing", false},
  };
  for (const auto& name : names) {
    EXPECT_EQ(SamePort(name.first, name.second), name.same) << name.first << " and " << name.second;
    EXPECT_EQ(SamePort(name.second, name.first), name.same) << name.second << " and " << name.first;
  }
}

#ifndef _WIN32
// COMn stands for the device of its alias, LORVANT_COMn, or for /dev/ttyS<n-1>.
TEST_F(PollConfigTest, AComAliasAndItsDeviceAreOnePort) {
  std::ofstream("device") << "";
  const std::string device = std::filesystem::absolute("device").string();
  ::setenv("LORVANT_COM3", device.c_str(), 1);
  const struct {
    const char* first;
    const char* second;
    bool same;
  } names[] = {
      {"COM3", "device", true},  {"COM3", device.c_str(), true}, {"\\\\.\\COM3", "./device", true},
      {"COM4", "device", false}, {"COM4", "/dev/ttyS3", true},   {"COM3", "COM4", false},
  };
  for (const auto& name : names) {
    EXPECT_EQ(SamePort(name.first, name.second), name.same) << name.first << " and " << name.second;
    EXPECT_EQ(SamePort(name.second, name.first), name.same) << name.second << " and " << name.first;
  }
  ::unsetenv("LORVANT_COM3");
}
#endif

// On Windows a port is COMn or a device path; any other name would be opened
// as a file. On Linux any path may be a device.
TEST(ForeignPortNameTest, OnWindowsOnlyComAndDevicePathsArePorts) {
  const struct {
    const char* name;
    bool windowsPort;
  } names[] = {
      {"COM3", true},     {"com12", true},          {R"(\\.\COM12)", true},  {R"(\\.\CNCA0)", true},
      {"ttyUSB0", false}, {R"(ports\com3)", false}, {"/dev/ttyUSB0", false}, {"COM", false},
      {"COM3x", false},   {R"(\\.\)", false},       {R"(C:\port)", false},
  };
  for (const auto& name : names) {
#ifdef _WIN32
    EXPECT_EQ(ForeignPortName(name.name).empty(), name.windowsPort) << name.name;
#else
    EXPECT_EQ(ForeignPortName(name.name), "") << name.name;
#endif
  }
}

#ifndef _WIN32
// The tool and the driver agree on every port name: a COM name the driver
// refuses, the tool refuses before anything is sent; one it takes goes to
// the driver unchanged, and the device the tool describes when it does not
// open is the one the driver opened, alias variables (an empty one too)
// included.
TEST(PortNameAgreementTest, TheToolTakesWhatTheDriverTakesAndNamesItsDevice) {
  ASSERT_TRUE(lorvant::testing::SetEnv("LORVANT_COM7", ""));
  ASSERT_TRUE(lorvant::testing::SetEnv("LORVANT_COM8", "/nonexistent/adapter"));
  ASSERT_TRUE(lorvant::testing::UnsetEnv("LORVANT_COM1"));
  const char* const names[] = {"COM1",   "com12",  "CoM255",      R"(\\.\COM3)", "NUL",
                               "COM7",   "COM8",   "/dev/ttyS9",  "COM0",        "COM01",
                               "COM256", "COM999", R"(\\.\COM0)", "COM00012"};
  for (const char* name : names) {
    std::array<char, 32> buffer{};
    const char* device = lorvant::win32::internal::ResolvePortName(name, buffer);
    EXPECT_EQ(ForeignPortName(name).empty(), device != nullptr) << name;
    if (device != nullptr) {
      EXPECT_EQ(DriverPortName(name, kFirstPortAlias), name);
      EXPECT_NE(DescribePortProblem(name).find("port " + std::string(device)), std::string::npos)
          << name << ": " << DescribePortProblem(name) << " is not about " << device;
    }
  }
  lorvant::testing::UnsetEnv("LORVANT_COM7");
  lorvant::testing::UnsetEnv("LORVANT_COM8");
}
#endif

// On Windows the driver takes a port name of at most 11 characters as the
// tool hands it over: a longer one would never open, and is refused at once.
// On Linux a long path goes through an alias.
constexpr const char* kTooLongForTheDriver = "longer than the 11 characters the driver can take";

TEST(RefusedPortTest, OnWindowsANameLongerThanTheDriverTakesIsRefused) {
  const struct {
    const char* name;
    bool refusedOnWindows;
  } names[] = {
      {"x", false},           {"COM3", false},
      {"COM12345678", false}, {R"(\\.\COM1234)", false},  // 11 characters
      {"COM123456789", true}, {R"(\\.\COM12345)", true},  // 12
      {"/dev/ttyUSB0", true}, {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", true},
  };
  for (const auto& name : names) {
#ifdef _WIN32
    if (name.refusedOnWindows) {
      EXPECT_THAT(RefusedPort(name.name), HasSubstr(kTooLongForTheDriver)) << name.name;
    } else {
      EXPECT_EQ(RefusedPort(name.name), "") << name.name;
    }
#else
    EXPECT_EQ(RefusedPort(name.name), "") << name.name;
#endif
  }
}

TEST_F(PollConfigTest, APortTooLongForTheDriverIsRefusedOnWindowsWithFileAndLine) {
  PollConfig plan;
  std::string problem;
  const bool loaded =
      LoadPollConfig(Write("[[channel]]\nport = 'COM2'\ngates = ['01001']\n"
                           "[[channel]]\nport = '\\\\.\\COM123456789'\ngates = ['01001']\n"),
                     plan, &problem);
#ifdef _WIN32
  EXPECT_FALSE(loaded);
  EXPECT_THAT(problem, ::testing::StartsWith(R"(poll.toml:5: port \\.\COM123456789 )"));
  EXPECT_THAT(problem, HasSubstr(kTooLongForTheDriver));
#else
  EXPECT_TRUE(loaded) << problem;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadPollConfigTest,
    ::testing::Values(
        BadConfig{"Syntax", "interval = \n", "poll.toml:1:"},
        BadConfig{"UnknownTopKey", "speed = 3\n[[channel]]\nport=\"x\"\ngates=[\"01001\"]\n",
                  "poll.toml:1: unknown key 'speed'"},
        BadConfig{"UnknownChannelKey", "[[channel]]\nport=\"x\"\ngates=[\"01001\"]\nbaudrate=1\n",
                  "poll.toml:4: unknown key 'baudrate'"},
        BadConfig{"NoChannel", "interval = 5\n", "no [[channel]]"},
        BadConfig{"NoPort", "[[channel]]\ngates=[\"01001\"]\n", "needs port"},
        BadConfig{"NoGates", "[[channel]]\nport=\"x\"\n", "needs gates"},
        BadConfig{"GateNotText", "[[channel]]\nport=\"x\"\ngates=[1]\n",
                  "poll.toml:3: a gate is \"ADDRESS\", \"ADDRESS:N\" or {"},
        BadConfig{"GateTableWithoutGate", "[[channel]]\nport=\"x\"\ngates=[{ name = \"t\" }]\n",
                  "poll.toml:3: a gate is \"ADDRESS\""},
        BadConfig{"GateTableUnknownKey",
                  "[[channel]]\nport=\"x\"\ngates=[{ gate = \"01001\", unit = \"C\" }]\n",
                  "poll.toml:3: unknown key 'unit' in a gate"},
        BadConfig{"GateTableWritableText",
                  "[[channel]]\nport=\"x\"\ngates=[{ gate = \"01001\", writable = \"yes\" }]\n",
                  "poll.toml:3: 'writable' must be true or false"},
        BadConfig{"BadParity", "[[channel]]\nport=\"x\"\nparity=\"sideways\"\ngates=[\"01001\"]\n",
                  "poll.toml:3: 'parity'"},
        BadConfig{"BaudTooHigh", "[[channel]]\nport=\"x\"\nbaud=115200\ngates=[\"01001\"]\n",
                  "poll.toml:3: 'baud'"},
        BadConfig{"IntervalNotANumber",
                  "interval = \"fast\"\n[[channel]]\nport=\"x\"\ngates=[\"01001\"]\n",
                  "poll.toml:1: 'interval'"},
        BadConfig{"BadBlockSize", "[[channel]]\nport=\"x\"\ngates=[\"01001\",\n  \"01010:200\"]\n",
                  "poll.toml:4: bad block size in '01010:200'"},
        BadConfig{"StopBitsZero", "[[channel]]\nport=\"x\"\nstop_bits=0\ngates=[\"01001\"]\n",
                  "poll.toml:3: 'stop_bits' must be 1, 1.5 or 2"},
        BadConfig{"StopBitsText", "[[channel]]\nport=\"x\"\nstop_bits=\"2\"\ngates=[\"01001\"]\n",
                  "poll.toml:3: 'stop_bits'"},
        BadConfig{"TwoChannelsOnOnePort",
                  "[[channel]]\nport=\"COM2\"\ngates=[\"01001\"]\n"
                  "[[channel]]\nport=\"com2\"\ngates=[\"02001\"]\n",
                  "poll.toml:5: port com2 already has a channel (COM2)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- turnaround from the wire trace ----------------------------------------------

// Lines go in as the driver writes them: into the file named by the
// environment variable that WireTrace::Start sets.
class WireTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    trace_ = WireTrace::Start("wire.trace", &problem);
    ASSERT_TRUE(trace_) << problem;
    driverSide_ = std::fopen(std::getenv("LORVANT_TRACE"), "ab");  // NOLINT(concurrency-mt-unsafe)
    ASSERT_NE(driverSide_, nullptr);
  }
  void TearDown() override {
    std::fclose(driverSide_);
    trace_.reset();
    lorvant::testing::UnsetEnv("LORVANT_TRACE");
  }
  void Lines(const char* text) {
    std::fputs(text, driverSide_);
    std::fflush(driverSide_);
  }
  static const void* Handle(uintptr_t number) {
    return reinterpret_cast<const void*>(number);
  }  // NOLINT

  lorvant::testing::ScopedCurrentDir dir_;
  std::unique_ptr<WireTrace> trace_;
  std::FILE* driverSide_ = nullptr;
};

TEST_F(WireTraceTest, MeasuresFromARequestLeavingToItsFirstReplyByte) {
  Lines(
      "10.000000 h3 rts-on\n10.001000 h3 tx 04 81 85 84 05\n10.006000 h3 sent\n"
      "10.021000 h3 rts-off\n10.030000 h3 rx 02\n10.031000 h3 rx 85\n"
      // An ACK frame asks for the next block: not a request.
      "10.050000 h3 tx 06\n10.051000 h3 sent\n10.070000 h3 rx 02\n"
      // Another channel's request, measured for its own handle.
      "10.100000 h4 tx 04 82 85 87 05\n10.101000 h4 sent\n10.140500 h4 rx 15\n");
  const std::vector<double> three = trace_->Collect(Handle(3)).turnaroundsMs;
  ASSERT_EQ(three.size(), 1U);
  EXPECT_NEAR(three[0], 24.0, 1e-6);
  const std::vector<double> four = trace_->Collect(Handle(4)).turnaroundsMs;
  ASSERT_EQ(four.size(), 1U);
  EXPECT_NEAR(four[0], 39.5, 1e-6);
  EXPECT_THAT(trace_->Collect(Handle(3)).turnaroundsMs, IsEmpty());
}

TEST_F(WireTraceTest, ARequestThatGetsNoReplyBeforeTheNextFrameIsNotMeasured) {
  Lines(
      "1.000000 h3 tx 04 81 85 84 05\n1.001000 h3 sent\n1.200000 h3 tx 15\n1.201000 h3 "
      "sent\n1.300000 h3 rx 02\n");
  EXPECT_THAT(trace_->Collect(Handle(3)).turnaroundsMs, IsEmpty());
}

// A transaction's frames as the driver's trace shows them, and what it
// counts: request frames sent, NAKs sent, answers that were reply blocks.
struct FrameCountCase {
  const char* name;
  const char* lines;
  int attempts;
  int naks;
  int replyBlocks;
};

class WireTraceCountTest : public WireTraceTest,
                           public ::testing::WithParamInterface<FrameCountCase> {};

TEST_P(WireTraceCountTest, CountsRequestsNaksAndReplyBlocks) {
  Lines(GetParam().lines);
  const WireFigures wire = trace_->Collect(Handle(3));
  EXPECT_TRUE(wire.measured);
  EXPECT_EQ(wire.attempts, GetParam().attempts);
  EXPECT_EQ(wire.naks, GetParam().naks);
  EXPECT_EQ(wire.replyBlocks, GetParam().replyBlocks);
  // Counted once: the next transaction starts from nothing.
  const WireFigures next = trace_->Collect(Handle(3));
  EXPECT_EQ(next.attempts + next.naks + next.replyBlocks, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Transactions, WireTraceCountTest,
    ::testing::Values(
        // A single read: its request, and one block whose bytes come one by
        // one; a data byte or BCC of 02 inside the block starts no block.
        FrameCountCase{"CleanRead",
                       "1.0 h3 tx 04 81 85 84 05\n1.001 h3 sent\n1.02 h3 rx 02\n1.021 h3 rx 85\n"
                       "1.022 h3 rx 02\n1.023 h3 rx 03\n1.024 h3 rx 02\n",
                       1, 0, 1},
        // A block with a bad BCC is asked for again with NAK.
        FrameCountCase{"NakedBlock",
                       "1.0 h3 tx 04 81 85 84 05\n1.001 h3 sent\n1.02 h3 rx 02\n1.021 h3 rx 03\n"
                       "1.03 h3 tx 15\n1.031 h3 sent\n1.05 h3 rx 02\n1.051 h3 rx 03\n",
                       1, 1, 2},
        // A silent instrument: the request, then a NAK after each time-out.
        FrameCountCase{"Silent",
                       "1.0 h3 tx 04 81 85 84 05\n1.001 h3 sent\n1.1 h3 tx 15\n1.101 h3 sent\n"
                       "1.2 h3 tx 15\n1.201 h3 sent\n1.3 h3 tx 15\n1.301 h3 sent\n",
                       1, 3, 0},
        // SOH makes the driver send the request again; an instrument's NAK
        // or EOT is an answer, but no block.
        FrameCountCase{"RestartedBySoh",
                       "1.0 h3 tx 04 81 85 84 05\n1.001 h3 sent\n1.02 h3 rx 01\n"
                       "1.03 h3 tx 04 81 85 84 05\n1.031 h3 sent\n1.05 h3 rx 15\n"
                       "1.06 h3 tx 15\n1.061 h3 sent\n1.08 h3 rx 02\n1.081 h3 rx 03\n",
                       2, 1, 1},
        // A block of 12: the first block ACKed, then the last; ACK is
        // neither a request nor a NAK.
        FrameCountCase{"TwoBlocks",
                       "1.0 h3 tx 04 81 80 88 89 05\n1.001 h3 sent\n1.02 h3 rx 02\n"
                       "1.021 h3 rx 17\n1.03 h3 tx 06\n1.031 h3 sent\n1.05 h3 rx 02\n"
                       "1.051 h3 rx 03\n",
                       1, 0, 2},
        // A write: its read's request and block, then the write frame,
        // refused once with NAK by the instrument and sent again.
        FrameCountCase{"WriteSentTwice",
                       "1.0 h3 tx 04 81 85 84 05\n1.001 h3 sent\n1.02 h3 rx 02\n1.021 h3 rx 03\n"
                       "1.03 h3 tx 04 81 85 02 85 84 81 82 03 81\n1.031 h3 sent\n1.05 h3 rx 15\n"
                       "1.06 h3 tx 04 81 85 02 85 84 81 82 03 81\n1.061 h3 sent\n1.08 h3 rx 06\n",
                       3, 0, 1},
        // Another port's frames are its own.
        FrameCountCase{"OtherPort",
                       "1.0 h4 tx 04 82 85 87 05\n1.001 h4 sent\n1.1 h4 tx 15\n1.2 h4 rx 02\n", 0,
                       0, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(WireTraceTest, CopiesTheDriversLinesToTheTraceFile) {
  Lines("1.000000 h3 tx 06\n");
  trace_->Collect(Handle(3));
  trace_.reset();
  std::ifstream file("wire.trace");
  std::string header;
  std::string line;
  std::getline(file, header);
  std::getline(file, line);
  EXPECT_THAT(header, ::testing::StartsWith("#"));
  EXPECT_EQ(line, "1.000000 h3 tx 06");
}

// ---- frames out of a wire trace -------------------------------------------------

// A frame as the test compares it: "LINE SECONDS PORT DIRECTION BYTES".
std::vector<std::string> Frames(const std::string& trace) {
  std::istringstream in(trace);
  std::vector<TracedFrame> frames;
  int badLine = 0;
  std::string problem;
  EXPECT_TRUE(ReadTraceFrames(in, frames, &badLine, &problem)) << badLine << ": " << problem;
  std::vector<std::string> texts;
  for (const TracedFrame& frame : frames) {
    std::vector<char> seconds(32);
    std::snprintf(seconds.data(), seconds.size(), "%.6f", frame.seconds);
    texts.push_back(std::to_string(frame.line) + " " + seconds.data() + " " +
                    (frame.port.empty() ? "-" : frame.port) + " " + frame.direction + " " +
                    wire::Hex(frame.bytes));
  }
  return texts;
}

struct TraceCase {
  std::string name;
  std::string trace;
  std::vector<std::string> frames;
};

class TraceFramesTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceFramesTest, JoinsBytesPerPortAndKeepsTimeAndDirection) {
  EXPECT_EQ(Frames(GetParam().trace), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    Traces, TraceFramesTest,
    ::testing::Values(
        // A read as the driver traces it: the reply comes a byte or a few at a
        // time, and its frames are cut where the direction turns.
        TraceCase{"DriverRead",
                  "# wire trace: seconds (monotonic clock), port handle, event, bytes\n"
                  "10.000000 h3 open /dev/pts/4\n"
                  "10.100000 h3 tx 04 81 85 84 05\n"
                  "10.101000 h3 sent\n"
                  "10.102000 h3 rts-on\n"
                  "10.117000 h3 rts-off\n"
                  "10.120000 h3 rx 02\n"
                  "10.121000 h3 rx 85 84 81\n"
                  "10.122000 h3 rx 82 03 81\n"
                  "10.130000 h3 tx 06\n"
                  "10.140000 h3 close\n",
                  {"3 10.100000 h3 tx 04 81 85 84 05", "7 10.120000 h3 rx 02 85 84 81 82 03 81",
                   "10 10.130000 h3 tx 06"}},
        // Two reply frames read in one piece come out as two, both from it.
        TraceCase{"TwoFramesOnOneLine",
                  "1.0 h1 rx 15 04\n2.5 h1 tx 04 81 85 84 05 04 81 86 87 05\n",
                  {"1 1.000000 h1 rx 15", "1 1.000000 h1 rx 04", "2 2.500000 h1 tx 04 81 85 84 05",
                   "2 2.500000 h1 tx 04 81 86 87 05"}},
        // Two channels on their own threads: each port's bytes join apart,
        // and the frames stand in the order their first bytes came.
        TraceCase{"TwoPortsInterleaved",
                  "1.000000 h3 tx 04 81 85 84 05\n"
                  "1.000100 h4 tx 04 82 85 87 05\n"
                  "1.020000 h3 rx 02 85 84\n"
                  "1.020100 h4 rx 02 85\n"
                  "1.021000 h3 rx 81 82 03 81\n"
                  "1.021100 h4 rx 84 81 82 03 81\n"
                  "1.030000 h4 tx 06\n"
                  "1.030100 h3 tx 06\n",
                  {"1 1.000000 h3 tx 04 81 85 84 05", "2 1.000100 h4 tx 04 82 85 87 05",
                   "3 1.020000 h3 rx 02 85 84 81 82 03 81", "4 1.020100 h4 rx 02 85 84 81 82 03 81",
                   "7 1.030000 h4 tx 06", "8 1.030100 h3 tx 06"}},
        // A port closed in the middle of a reply: the piece stays apart from
        // what the handle's next port reads.
        TraceCase{"CloseEndsAPiece",
                  "1.0 h3 rx 02 85\n1.1 h3 close\n1.2 h3 open COM1\n1.3 h3 rx 84 81\n",
                  {"1 1.000000 h3 rx 02 85", "4 1.300000 h3 rx 84 81"}},
        // The simulator's trace: the bytes, two spaces, and their meaning;
        // Windows line ends and blank lines are taken as well.
        TraceCase{"Simulator",
                  "5565.952674 rx 04 81 85 84 05  read request: instrument 01, parameter 5, BCC "
                  "84 ok\r\n"
                  "\r\n"
                  "5565.955917 tx 02 85 84 81 82 03 81  reply block (last): 5=130 (format 0), BCC "
                  "81 ok [fault: delay]\n"
                  "5566.104201 rx 06  ACK\n"
                  "5566.407535 tx 04  EOT [refused: no parameter 99]\n"
                  "5566.500000 rx (nothing)\n",
                  {"1 5565.952674 - rx 04 81 85 84 05", "3 5565.955917 - tx 02 85 84 81 82 03 81",
                   "4 5566.104201 - rx 06", "5 5566.407535 - tx 04"}},
        TraceCase{
            "OnlyEventsWithoutBytes", "# nothing sent\n1.0 h3 open COM1\n1.1 h3 close\n", {}}),
    [](const ::testing::TestParamInfo<TraceCase>& param) { return param.param.name; });

struct BadTraceCase {
  std::string trace;
  int line;
  std::string problem;
};

class BadTraceTest : public ::testing::TestWithParam<BadTraceCase> {};

TEST_P(BadTraceTest, NamesTheLineAndTheProblem) {
  std::istringstream in(GetParam().trace);
  std::vector<TracedFrame> frames;
  int badLine = 0;
  std::string problem;
  EXPECT_FALSE(ReadTraceFrames(in, frames, &badLine, &problem));
  EXPECT_EQ(badLine, GetParam().line);
  EXPECT_THAT(problem, HasSubstr(GetParam().problem));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadTraceTest,
    ::testing::Values(BadTraceCase{"1.0 h3 tx 06\nnoon h3 tx 06\n", 2, "not a time"},
                      BadTraceCase{"1.0 h3 tx 06\n1.5\n", 2, "nothing after it"},
                      BadTraceCase{"1.0 h3 tx 0G\n", 1, "'0G' is not a byte"},
                      BadTraceCase{"1.0 h3 rx 0281\n", 1, "'0281' is not a byte"},
                      BadTraceCase{"1.0 h3 rx\n", 1, "no bytes"},
                      BadTraceCase{"1.0 rx\n", 1, "no bytes"},
                      BadTraceCase{"\n\n1.0 h3 jump\n", 3, "'jump' is no event"},
                      BadTraceCase{"1.0 h3\n", 1, "no event"},
                      BadTraceCase{"1.0 port3 tx 06\n", 1, "neither a port handle"},
                      BadTraceCase{"1.0 rx 02 85  meaning\n1.1 tx zz  meaning\n", 2,
                                   "'zz' is not a byte"}));

}  // namespace
}  // namespace mokta
