// The control channel: its grammar and refusals, the changes its commands make
// to a running engine (values, instruments off the line, faults aimed at one
// parameter, turnarounds drawn from a range), the plant dumped and loaded
// again, and the channel served over a pipe and a Unix socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mokta/sim/control.h"
#include "mokta/sim/engine.h"
#include "mokta/sim/faults.h"
#include "mokta/sim/plant.h"
#include "mokta/wire.h"

namespace mokta::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;

// Two instruments of ten parameters each (value 100 * id + pno); parameter 9
// of instrument 02 follows its parameter 1.
Plant TwoInstruments() {
  Plant plant;
  for (const int id : {0x01, 0x02}) {
    Instrument instrument{id, "unit \"" + std::to_string(id) + "\"", {}};
    for (int pno = 0; pno < 10; ++pno) {
      instrument.parameters[pno] =
          Parameter{static_cast<uint16_t>(100 * id + pno), pno % 5, pno == 2, std::nullopt};
    }
    plant.instruments.push_back(instrument);
  }
  plant.instruments[1].parameters[9].drift = Drift{0.0, 0.0, 1, 10.0};
  return plant;
}

std::string ParseError(const std::string& line) {
  try {
    ParseCommand(line);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(SimControlGrammar, CommandsAreReadWithTheirArguments) {
  struct Case {
    const char* line;
    Command::Verb verb;
    std::optional<int> id;
    std::optional<int> pno;
    int number;
  };
  // A number of 0 means the command carries no third value. Ids are hex with or without 0x, and a
  // lone digit such as "on 2" is read as 02. Surrounding blanks are dropped. "aim 01:5" splits
  // into id and pno, while "aim 01 all" leaves pno empty.
  const std::array cases{
      Case{"get 01 5", Command::Verb::Get, 0x01, 5, 0},
      Case{"set 0A 127 65535", Command::Verb::Set, 0x0A, 127, 65535},
      Case{"  set 0x8f 0 0x00FF  ", Command::Verb::Set, 0x8F, 0, 0xFF},
      Case{"format 01 3 4", Command::Verb::Format, 0x01, 3, 4},
      Case{"off 02", Command::Verb::Off, 0x02, std::nullopt, 0},
      Case{"on 2", Command::Verb::On, 0x02, std::nullopt, 0},
      Case{"aim 01:5 nak 1", Command::Verb::Aim, 0x01, 5, 0},
      Case{"aim 01 all 0.5", Command::Verb::Aim, 0x01, std::nullopt, 0},
      Case{"aim clear", Command::Verb::ClearAims, std::nullopt, std::nullopt, 0},
      Case{"aim clear 01:5", Command::Verb::Unaim, 0x01, 5, 0},
      Case{"aims", Command::Verb::Aims, std::nullopt, std::nullopt, 0},
      Case{"faults off", Command::Verb::Faults, std::nullopt, std::nullopt, 0},
      Case{"jitter 2..8", Command::Verb::Jitter, std::nullopt, std::nullopt, 0},
      Case{"jitter 01 line", Command::Verb::Jitter, 0x01, std::nullopt, 0},
      Case{"dump /tmp/x.toml", Command::Verb::Dump, std::nullopt, std::nullopt, 0},
      Case{"help", Command::Verb::Help, std::nullopt, std::nullopt, 0},
      Case{"quit", Command::Verb::Quit, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Command command = ParseCommand(c.line);
    EXPECT_EQ(command.verb, c.verb);
    EXPECT_EQ(command.id, c.id);
    EXPECT_EQ(command.pno, c.pno);
    EXPECT_EQ(command.number, c.number);
  }
  // Kinds keep the order written, and the rate is read as a fraction.
  const Command faults = ParseCommand("faults bcc,silence 0.25");
  EXPECT_EQ(faults.rate, 0.25);
  EXPECT_THAT(faults.kinds, ElementsAre(FaultKind::Bcc, FaultKind::Silence));
  // Jitter is written in milliseconds with fractions allowed: 1.5..3 becomes 1500..3000 µs. A
  // single number gives a range whose low and high are equal.
  const Command jitter = ParseCommand("jitter 02 1.5..3");
  EXPECT_EQ(jitter.turnaround, (Turnaround{microseconds(1500), microseconds(3000)}));
  EXPECT_EQ(ParseCommand("jitter 5").turnaround,
            (Turnaround{microseconds(5000), microseconds(5000)}));
  // "line" gives the instrument no turnaround of its own, so it falls back to the line's.
  EXPECT_EQ(ParseCommand("jitter 01 line").turnaround, std::nullopt);
}

TEST(SimControlGrammar, MistakesAreRefusedWithTheReason) {
  // The size must equal the number of rows. Extra rows do not compile, and missing rows would
  // leave null pointers to be turned into strings.
  const std::array<std::array<const char*, 2>, 20> cases{{
      {"", "no command"},
      {"sett 01 1 1", "unknown command 'sett'"},
      {"set 01 1", "'set' takes ID PNO VALUE"},
      {"set 01 1 2 3", "'set' takes ID PNO VALUE"},
      {"set 90 1 1", "instrument id '90' is not 00..8F"},
      {"set 001 1 1", "instrument id '001'"},
      {"set zz 1 1", "instrument id 'zz'"},
      {"set 01 128 1", "parameter number '128' is not 0..127"},
      {"set 01 -1 1", "parameter number '-1'"},
      {"set 01 1 65536", "value '65536' is not 0..65535"},
      {"set 01 1 12x", "value '12x'"},
      {"format 01 1 5", "format code '5' is not 0..4"},
      {"off", "'off' takes ID"},
      {"faults bcc 1.5", "rate '1.5' is not 0..1"},
      {"faults bogus 0.5", "unknown fault kind 'bogus'"},
      {"aim 01:5 nak", "'aim' takes ID[:PNO] KINDS RATE"},
      {"aim 01:x nak 1", "parameter number 'x'"},
      {"jitter 8..2", "runs backwards"},
      {"jitter line", "needs an instrument"},
      {"help me", "'help' takes nothing"},
  }};
  // Only the telling part of each reason is matched, so "instrument id '001'" passes whatever text
  // follows the quoted word.
  for (const auto& [line, reason] : cases) {
    EXPECT_THAT(ParseError(line), HasSubstr(reason)) << "'" << line << "'";
  }
}

TEST(SimControlGrammar, DumpRefusesAFileNameWithAControlCharacter) {
  // A NUL would cut the name the system sees short: "a<NUL>b" would write a.
  for (const std::string& name :
       {std::string("a\0b", 3), std::string("\x01"), std::string("x\x7F")}) {
    // The name is built with an explicit length, so the NUL stays inside it. The DEL byte \x7F is
    // refused as well as the low control codes.
    EXPECT_THAT(ParseError("dump " + name), HasSubstr("file name holds the control character"));
  }
}

TEST(SimControlGrammar, AWrongNumberOfWordsIsAnsweredWithEveryFormOfTheCommand) {
  // Unlike the table above, these answers must match in full, because a word-count mistake lists
  // every form of the command.
  const std::array<std::array<const char*, 2>, 6> cases{{
      {"get 01", "'get' takes ID PNO"},
      {"faults bcc", "'faults' takes KINDS RATE, or off"},
      {"aim 01", "'aim' takes ID[:PNO] KINDS RATE, or clear [ID[:PNO]]"},
      {"aims 01", "'aims' takes nothing"},
      {"quit now", "'quit' takes nothing"},
      {"jitter 01 2 3", "'jitter' takes [ID] MS or [ID] MIN..MAX, or ID line"},
  }};
  for (const auto& [line, reason] : cases) {
    EXPECT_EQ(ParseError(line), reason) << "'" << line << "'";
  }
}

TEST(SimControlGrammar, HelpListsEveryFormOnOneLine) {
  // The whole help line is matched exactly, so any change to a form or to the kinds list must be
  // made here too.
  EXPECT_EQ(CommandSummary(),
            "get ID PNO | set ID PNO VALUE | format ID PNO CODE | off ID | on ID | "
            "faults KINDS RATE | faults off | aim ID[:PNO] KINDS RATE | aim clear [ID[:PNO]] | "
            "aims | jitter [ID] MS|MIN..MAX | jitter ID line | dump FILE | help | quit "
            "(ID in hex: 01, 0x8F; KINDS: bcc,nak,soh,eot,silence,drop,extra,order or all)");
}

// The forms a syntax stands for, as the simulator's document writes them one by one: a
// word in brackets may be left out ("[ID] MS" is "MS" and "ID MS"), and
// "MS|MIN..MAX" is either.
std::set<std::string> Spelled(const CommandForm& form) {
  // Each syntax word multiplies the forms built so far. "[ID] MS|MIN..MAX" first gives {"jitter",
  // "jitter ID"}, then splits the second word two ways, for four forms in all.
  std::set<std::string> spelled{std::string(form.name)};
  std::string_view syntax = form.syntax;
  while (!syntax.empty()) {
    // find returns npos when no space is left, and min clamps it to the size so the last word is
    // the rest of the syntax.
    const std::size_t end = std::min(syntax.find(' '), syntax.size());
    const std::string_view word = syntax.substr(0, end);
    // Skips the word and its space, clamped so the last word, which has no space after it, empties
    // the view instead of overrunning it.
    syntax.remove_prefix(std::min(end + 1, syntax.size()));
    std::vector<std::string> choices;
    if (word.starts_with('[') && word.ends_with(']')) {
      // The empty choice stands for the word being left out.
      choices = {"", std::string(word.substr(1, word.size() - 2))};
    } else {
      // The bound includes size, so a word with no bar still yields itself as the one choice.
      for (std::size_t at = 0; at <= word.size();) {
        const std::size_t bar = std::min(word.find('|', at), word.size());
        choices.emplace_back(word.substr(at, bar - at));
        at = bar + 1;
      }
    }
    std::set<std::string> longer;
    for (const std::string& start : spelled) {
      for (const std::string& choice : choices) {
        // An empty choice keeps the shorter form unchanged instead of adding a trailing space.
        longer.insert(choice.empty() ? start : std::string(start).append(" ").append(choice));
      }
    }
    spelled = longer;
  }
  return spelled;
}

// The forms in the first column of the simulator document's table of control commands:
// "| `jitter MS` or `jitter MIN..MAX` | ..." holds two.
std::set<std::string> DocumentedForms(const std::filesystem::path& readme) {
  std::ifstream in(readme);
  std::set<std::string> forms;
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    // The table starts at its header row. The first line after it that does not begin with a bar
    // ends the table.
    if (line.starts_with("| command |")) {
      table = true;
    } else if (table && !line.starts_with("|")) {
      break;
    } else if (table && !line.starts_with("|---")) {
      // Keeps only the first column, up to the next " | ". Searching from 1 steps past the row's
      // opening bar.
      const std::string cell = line.substr(0, line.find(" | ", 1));
      // Each pair of backticks encloses one form, and words between pairs such as "or" are
      // dropped.
      for (std::size_t open = cell.find('`'); open != std::string::npos;) {
        const std::size_t close = cell.find('`', open + 1);
        forms.insert(cell.substr(open + 1, close - open - 1));
        open = cell.find('`', close + 1);
      }
    }
  }
  return forms;
}

std::vector<std::string> Missing(const std::set<std::string>& from,
                                 const std::set<std::string>& in) {
  std::vector<std::string> missing;
  // Both inputs are std::set, so they are already sorted as set_difference needs. The result is
  // every member of from that is missing in in, in order.
  std::ranges::set_difference(from, in, std::back_inserter(missing));
  return missing;
}

TEST(SimControlGrammar, TheDocumentListsEveryFormTheChannelTakesAndNoOther) {
  // simulator/plants/example.toml -> docs/simulator.md
  const std::filesystem::path readme =
      std::filesystem::path(MOKTA_EXAMPLE_PLANT).parent_path().parent_path().parent_path() /
      "docs" / "simulator.md";
  const std::set<std::string> documented = DocumentedForms(readme);
  // An unreadable file or a renamed header yields an empty set. Without this check, the
  // comparisons below would then report every form instead of the real cause.
  ASSERT_THAT(documented, Not(IsEmpty())) << "no table of control commands in " << readme;
  std::set<std::string> taken;
  for (const CommandForm& form : CommandForms()) {
    // merge moves each spelled form into taken, and a form already present stays behind in the
    // temporary.
    taken.merge(Spelled(form));
  }
  // Checked both ways, so a form added to the grammar or to the document alone fails here.
  EXPECT_THAT(Missing(taken, documented), IsEmpty()) << "taken, but not in " << readme;
  EXPECT_THAT(Missing(documented, taken), IsEmpty()) << "in " << readme << ", but not taken";
}

// The engine under the control of one channel, fed requests at fake times.
class SimControl : public ::testing::Test {
 protected:
  // engine is declared before control, so it is built first and control can be made from it. The
  // quit callback only counts its calls.
  SimControl() : engine(TwoInstruments()), control(engine, [this] { ++quits; }) {}

  std::string Do(const std::string& line) {
    // The counter is raised before use, so the first line is numbered 1. Blank lines and comments
    // return no answer, and value_or turns that into a visible string.
    return control.Execute(line, ++lineNumber).value_or("(no answer)");
  }

  Output Receive(const Bytes& bytes) {
    // Every request moves the fake clock on by 1 ms, so times always increase.
    now += Seconds(0.001);
    return engine.Receive(bytes, now);
  }

  // The first block of a read of count parameters from pno, or what came instead.
  Bytes Read(int id, int pno, int count = 1) {
    Bytes answer = Receive(wire::ReadRequest(id, pno, count)).bytes;
    // Only a reply that starts with STX is a data block needing an ACK. A NAK or silence is
    // returned as it came, and the exchange is left alone.
    if (!answer.empty() && answer[0] == wire::kStx) {
      Receive({wire::kAck});  // ends a one-block reply
    }
    return answer;
  }

  Engine engine;
  Control control;
  int lineNumber = 0;
  int quits = 0;
  Seconds now{};
};

TEST_F(SimControl, ValuesAndFormatCodesAreSetAndReadBack) {
  // Each command echoes the new state, and get reports the value and the format code together.
  EXPECT_EQ(Do("set 01 5 4321"), "ok 01 5 = 4321");
  EXPECT_EQ(Do("format 01 5 3"), "ok 01 5 format 3");
  EXPECT_EQ(Do("get 01 5"), "ok 01 5 = 4321 format 3");
  // Read-only to the master, not to the control channel.
  EXPECT_EQ(Do("set 01 2 7"), "ok 01 2 = 7");
  const Bytes block = Read(0x01, 5);
  // A one-parameter block is 7 bytes, and the element sits in the four bytes after STX.
  ASSERT_EQ(block.size(), 7U);
  const wire::Element element = wire::DecodeElement(std::span(block).subspan(1, 4));
  EXPECT_EQ(element.value, 4321);
  EXPECT_THAT(wire::FormatCodeOf(element.formatField), Optional(3));
}

TEST_F(SimControl, AnswersErrorsWithTheLineNumberAndGoesOn) {
  // Numbers come from the fixture's counter, so each failed line names its own position and the
  // channel keeps taking lines.
  EXPECT_EQ(Do("set 03 1 1"), "error: line 1: no instrument 03 here");
  EXPECT_EQ(Do("set 01 50 1"), "error: line 2: instrument 01 has no parameter 50");
  EXPECT_EQ(Do("aim 01:50 nak 1"), "error: line 3: instrument 01 has no parameter 50");
  EXPECT_EQ(Do("aim clear 02"), "error: line 4: no aim at 02");
  // The system's own error text is appended to the path.
  EXPECT_EQ(Do("dump /nonexistent/folder/plant.toml"),
            "error: line 5: /nonexistent/folder/plant.toml: cannot be written: "
            "No such file or directory");
  EXPECT_THAT(Do("bogus"), StartsWith("error: line 6: unknown command"));
  // Blank lines and comments get no answer but count.
  EXPECT_EQ(control.Execute("   ", 7), std::nullopt);
  EXPECT_EQ(control.Execute("# a note", 8), std::nullopt);
  EXPECT_EQ(control.Execute("get 01 1", 9), "ok 01 1 = 101 format 1");
  EXPECT_THAT(Do("help"), HasSubstr("aim ID[:PNO] KINDS RATE"));
  // quit answers before the callback runs once, and nothing else in this test calls it.
  EXPECT_EQ(Do("quit"), "ok quitting");
  EXPECT_EQ(quits, 1);
}

TEST_F(SimControl, AnInstrumentOffTheLineAnswersNothing) {
  EXPECT_EQ(Do("off 02"), "ok 02 off the line");
  // No answer is sent, not even the refusal that parameter 50 would get while the instrument is on
  // the line.
  EXPECT_THAT(Read(0x02, 1), IsEmpty());
  EXPECT_THAT(Receive(wire::WriteFrame(0x02, wire::Element{1, 5, wire::FormatFieldOf(0)})).bytes,
              IsEmpty());
  EXPECT_THAT(Read(0x02, 50), IsEmpty()) << "not even a refusal";
  EXPECT_EQ(Read(0x01, 1).size(), 7U) << "the other one answers";
  EXPECT_EQ(Do("on 02"), "ok 02 on the line");
  EXPECT_EQ(Read(0x02, 1).size(), 7U);
  // Parameter 1 of instrument 02 was made as 100 * 2 + 1, so 201 shows the write was dropped.
  EXPECT_EQ(engine.Get(0x02, 1)->value, 201) << "the write while off was not stored";
}

TEST_F(SimControl, TakingAnInstrumentOffCutsItsReplyShort) {
  // This starts a ten-parameter reply, and no ACK is sent before the instrument goes off.
  EXPECT_EQ(Receive(wire::ReadRequest(0x01, 0, 10)).bytes.size(), 35U);
  Do("off 01");
  // Once off, neither an ACK nor a NAK asking for more gets anything.
  EXPECT_THAT(Receive({wire::kAck}).bytes, IsEmpty());
  EXPECT_THAT(Receive({wire::kNak}).bytes, IsEmpty());
}

TEST_F(SimControl, AFaultAimedAtOneParameterHitsOnlyItsAnswers) {
  // Rate 1 means every answer that carries parameter 5 of instrument 01 is faulted.
  EXPECT_EQ(Do("aim 01:5 nak 1"), "ok aim 01:5 nak 1");
  EXPECT_THAT(Read(0x01, 5), ElementsAre(wire::kNak));
  EXPECT_EQ(Read(0x01, 4).size(), 7U);
  EXPECT_EQ(Read(0x02, 5).size(), 7U);
  // A block that carries the parameter carries the fault.
  EXPECT_THAT(Read(0x01, 0, 8), ElementsAre(wire::kNak));
  // The write's answer too.
  EXPECT_THAT(Receive(wire::WriteFrame(0x01, wire::Element{5, 9, wire::FormatFieldOf(0)})).bytes,
              ElementsAre(wire::kNak));
  // The fault only changes the answer, and the write itself still lands.
  EXPECT_EQ(engine.Get(0x01, 5)->value, 9) << "stored all the same";
  EXPECT_EQ(Do("aims"), "ok aims 01:5 nak 1");
  EXPECT_EQ(Do("aim clear 01:5"), "ok aim at 01:5 cleared");
  EXPECT_EQ(Read(0x01, 5).size(), 7U);
  EXPECT_EQ(Do("aims"), "ok aims none");
}

TEST_F(SimControl, TheLinesFaultsChangeWhileRunning) {
  // A line-wide fault with rate 1 hits both instruments.
  EXPECT_EQ(Do("faults silence 1"), "ok faults silence 1");
  EXPECT_THAT(Read(0x01, 1), IsEmpty());
  EXPECT_THAT(Read(0x02, 1), IsEmpty());
  EXPECT_EQ(Do("faults off"), "ok faults off");
  EXPECT_EQ(Read(0x01, 1).size(), 7U);
  // Only the two silenced reads count. Read sends no ACK after an empty answer, so nothing else is
  // faulted.
  EXPECT_EQ(engine.GetCounters().faults, 2U);
}

TEST_F(SimControl, JitterSetsTheTurnaroundOfTheLineOrOneInstrument) {
  EXPECT_EQ(Do("jitter 3"), "ok jitter 3");
  EXPECT_EQ(Receive(wire::ReadRequest(0x01, 1, 1)).turnaround, microseconds(3000));
  // Ends the one-block exchange, so the next request starts fresh.
  Receive({wire::kAck});
  EXPECT_EQ(Do("jitter 02 7.5"), "ok jitter 02 7.5");
  EXPECT_EQ(Receive(wire::ReadRequest(0x02, 1, 1)).turnaround, microseconds(7500));
  // The NAK asks for the block again, and the resent block waits the instrument's own 7.5 ms.
  EXPECT_EQ(Receive({wire::kNak}).turnaround, microseconds(7500)) << "a repeat is an answer too";
  // A refusal is an answer, an ignored frame is not.
  EXPECT_EQ(Receive(wire::ReadRequest(0x02, 50, 1)).turnaround, microseconds(7500));
  // 0x33 is not in the plant, so the frame is ignored and nothing is waited for.
  EXPECT_EQ(Receive(wire::ReadRequest(0x33, 1, 1)).turnaround, std::nullopt);
  EXPECT_EQ(Do("jitter 02 line"), "ok jitter 02 line");
  // "line" drops the instrument's own range, and the line's 3 ms applies again.
  EXPECT_EQ(Receive(wire::ReadRequest(0x02, 1, 1)).turnaround, microseconds(3000));
}

// Turnarounds drawn for count answers of instrument 01.
std::vector<microseconds> Draws(uint32_t seed, Turnaround range, int count) {
  // A fresh engine for each call means only the seed and the range decide the sequence.
  Engine engine(TwoInstruments());
  engine.SetLineTurnaround(range);
  engine.SeedTurnarounds(seed);
  std::vector<microseconds> draws;
  Seconds now{};
  for (int i = 0; i < count; ++i) {
    now += Seconds(0.01);
    // value() throws if an answer came back without a turnaround, which fails the test loudly.
    draws.push_back(engine.Receive(wire::ReadRequest(0x01, 1, 1), now).turnaround.value());
  }
  return draws;
}

TEST(SimJitter, DrawsStayInTheRangeCoverItAndRepeatWithTheSeed) {
  // The range is inclusive: 2000..2010 µs holds 11 values, and 400 draws are expected to reach
  // each one.
  const Turnaround range{microseconds(2000), microseconds(2010)};
  const std::vector<microseconds> draws = Draws(7, range, 400);
  const std::set<microseconds> seen(draws.begin(), draws.end());
  EXPECT_EQ(*seen.begin(), range.low);
  EXPECT_EQ(*seen.rbegin(), range.high);
  EXPECT_EQ(seen.size(), 11U) << "every microsecond of the range is drawn";
  EXPECT_EQ(Draws(7, range, 400), draws);
  // Another seed must change at least one draw.
  EXPECT_NE(Draws(8, range, 400), draws);
  const Turnaround fixed{microseconds(4000), microseconds(4000)};
  // Equal bounds leave nothing to draw, so every answer waits exactly 4 ms.
  EXPECT_THAT(Draws(7, fixed, 3), ElementsAre(fixed.low, fixed.low, fixed.low));
}

TEST(SimJitter, TurnaroundTextIsReadAndWrittenBack) {
  struct Case {
    const char* text;
    Turnaround turnaround;
  };
  // Text is in milliseconds and must be written back unchanged: 0.25 becomes 250 µs and then
  // prints as "0.25" again. 10000 ms is the largest accepted value.
  const std::array cases{
      Case{"0", {microseconds(0), microseconds(0)}},
      Case{"2", {microseconds(2000), microseconds(2000)}},
      Case{"2..8", {microseconds(2000), microseconds(8000)}},
      Case{"0.25..10000", {microseconds(250), microseconds(10'000'000)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTurnaround(c.text), c.turnaround) << c.text;
    EXPECT_EQ(FormatTurnaround(c.turnaround), c.text);
  }
  // Refused: empty or half ranges, signs, values over 10000, "nan", three dots, a backwards range,
  // and a blank inside the range.
  for (const char* bad : {"", "..", "2..", "x", "-1", "10001", "nan", "2...8", "8..2", "2 ..8"}) {
    EXPECT_THROW(ParseTurnaround(bad), std::invalid_argument) << "'" << bad << "'";
  }
}

TEST(SimAimedFaults, TheParameterAimWinsOverTheInstrumentAimAndTheLine) {
  // With a line rate of 0 and seed 3, the only scripted entry gives the plan's second answer an
  // EOT.
  FaultPlan plan(FaultOptions{0.0, 3, {}, {{2, FaultKind::Eot}}});
  plan.Aim(AimedFault{0x01, std::nullopt, 1.0, {FaultKind::Bcc}});
  plan.Aim(AimedFault{0x01, 5, 1.0, {FaultKind::Nak}});
  // The first answer has no script entry, so the parameter aim's NAK applies.
  EXPECT_THAT(plan.Next(AnswerFor{0x01, 5, 1}), Optional(FaultKind::Nak));
  // The second answer's script entry beats even the parameter aim.
  EXPECT_THAT(plan.Next(AnswerFor{0x01, 5, 1}), Optional(FaultKind::Eot)) << "the script first";
  EXPECT_THAT(plan.Next(AnswerFor{0x01, 0, 8}), Optional(FaultKind::Nak)) << "block 0..7";
  // A block of parameters 8..15 misses parameter 5, so the instrument-wide BCC aim applies.
  EXPECT_THAT(plan.Next(AnswerFor{0x01, 8, 8}), Optional(FaultKind::Bcc));
  EXPECT_EQ(plan.Next(AnswerFor{0x02, 5, 1}), std::nullopt);
  // An answer with no target sees only the line, and its rate of 0 gives nothing.
  EXPECT_EQ(plan.Next(), std::nullopt);
  // Aimed again at the same target: replaced, not added.
  plan.Aim(AimedFault{0x01, 5, 0.0, {}});
  // One aim at instrument 01 and one at 01:5, since the new aim replaced the old one at 01:5.
  EXPECT_EQ(plan.Aims().size(), 2U);
  EXPECT_EQ(plan.Next(AnswerFor{0x01, 5, 1}), std::nullopt)
      << "the parameter's own aim decides, not the instrument's";
}

TEST(SimAimedFaults, AnAimAtHalfTheAnswersIsReproducible) {
  // Each seed gets a fresh plan. Answers alternate between the aimed parameter 5 and the unaimed
  // 6.
  const auto faults = [](uint32_t seed) {
    FaultPlan plan(FaultOptions{0.0, seed, {}, {}});
    plan.Aim(AimedFault{0x01, 5, 0.5, {FaultKind::Nak, FaultKind::Silence}});
    std::vector<std::optional<FaultKind>> drawn;
    for (int i = 0; i < 200; ++i) {
      drawn.push_back(plan.Next(AnswerFor{0x01, i % 2 == 0 ? 5 : 6, 1}));
    }
    return drawn;
  };
  const std::vector<std::optional<FaultKind>> drawn = faults(42);
  EXPECT_EQ(faults(42), drawn);
  std::map<std::optional<FaultKind>, int> count;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(drawn[i], std::nullopt) << "parameter 6 is not aimed at";
    }
    ++count[drawn[i]];
  }
  // About 100 aimed answers at rate 0.5 give roughly 50 faults split between two kinds. A floor of
  // 20 each is loose enough to hold for any seed that is not extreme.
  EXPECT_GT(count[FaultKind::Nak], 20);
  EXPECT_GT(count[FaultKind::Silence], 20);
  // The only keys are no fault, NAK and SILENCE, so no other kind was drawn.
  EXPECT_EQ(count.size(), 3U);
}

class SimDump : public SimControl {
 protected:
  // The folder is named by process id, so separate processes running the suite do not share it.
  SimDump()
      : folder(std::filesystem::temp_directory_path() /
               ("sim-dump-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder);
  }
  ~SimDump() override {
    // The error_code form keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  SimDump(const SimDump&) = delete;
  SimDump& operator=(const SimDump&) = delete;
  SimDump(SimDump&&) = delete;
  SimDump& operator=(SimDump&&) = delete;

  std::filesystem::path folder;
};

TEST_F(SimDump, TheDumpLoadsAgainAsThePlantItWas) {
  Do("set 01 3 999");
  Do("format 02 4 1");
  Do("off 02");
  // The range is given in milliseconds, so it is stored as 1000..4500 µs.
  Do("jitter 01 1..4.5");
  // The follower moves towards its new target; the dump keeps where it got to.
  Do("set 02 1 1201");
  // The next Receive is given a time ten seconds on, one lag of parameter 9, so the follower has
  // moved by the time of the dump.
  now += Seconds(10.0);
  Receive(wire::ReadRequest(0x01, 1, 1));
  const std::filesystem::path file = folder / "plant.toml";
  EXPECT_EQ(Do("dump " + file.string()), "ok dumped 2 instruments to " + file.string());

  const Plant loaded = LoadPlant(file);
  ASSERT_EQ(loaded.instruments.size(), 2U);
  const Instrument& one = loaded.instruments[0];
  const Instrument& two = loaded.instruments[1];
  // The escaped quotes in the name must survive writing and reading.
  EXPECT_EQ(one.name, "unit \"1\"");
  EXPECT_EQ(one.parameters.at(3).value, 999);
  EXPECT_EQ(one.turnaround, (Turnaround{microseconds(1000), microseconds(4500)}));
  EXPECT_TRUE(one.online);
  EXPECT_FALSE(two.online);
  // Instrument 02 never had its own range, so none is written.
  EXPECT_EQ(two.turnaround, std::nullopt);
  EXPECT_EQ(two.parameters.at(4).formatCode, 1);
  EXPECT_TRUE(two.parameters.at(2).readOnly);
  // From 209 towards 1201 for one time constant: about 63 % of the way.
  EXPECT_NEAR(two.parameters.at(9).value, 209 + (1201 - 209) * 0.632, 2.0);
  ASSERT_TRUE(two.parameters.at(9).drift);
  EXPECT_THAT(two.parameters.at(9).drift->follow, Optional(1));
  EXPECT_EQ(two.parameters.at(9).drift->lag, 10.0);
  // Dumped again from the loaded plant: the same file.
  EXPECT_EQ(FormatPlant(loaded), FormatPlant(Engine(loaded).Dump()));
  EXPECT_EQ(FormatPlant(Engine(loaded).Snapshot()), FormatPlant(loaded));
}

TEST(SimPlantFile, EveryFormWrittenReadsBackTheSame) {
  Plant plant = DefaultPlant();  // waves, lags, format codes, read-only parameters
  // A tab, a backslash, quotes and non-ASCII letters all need escaping or careful encoding to read
  // back.
  plant.instruments[0].name = "tab\there \\ \"quoted\" ünïcode";
  // Both ends of the widest range, 1 µs and just under the 10000 ms limit.
  plant.instruments[1].turnaround = Turnaround{microseconds(1), microseconds(9999999)};
  plant.instruments[1].parameters[9] = Parameter{7, 0, false, Drift{}};
  const std::string text = FormatPlant(plant);
  const Plant loaded = ParsePlant(text, "dump.toml");
  EXPECT_EQ(FormatPlant(loaded), text);
  EXPECT_EQ(loaded.instruments[0].name, plant.instruments[0].name);
  const Drift& wave = *loaded.instruments[1].parameters.at(2).drift;
  // Compared with exact equality, so the writer must print enough digits for a product that is not
  // exact in binary.
  EXPECT_EQ(wave.period, 27.0 * 0.7) << "the shortest text that reads back exactly";
}

TEST(SimControlStream, LinesOnAPipeAreAnsweredInOrder) {
  Engine engine(TwoInstruments());
  Control control(engine);
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  ASSERT_EQ(::pipe(in.data()), 0);
  ASSERT_EQ(::pipe(out.data()), 0);
  const std::string input =
      "set 01 1 55\n\n# comment\nbogus\n" + std::string(5000, 'x') + "\nget 01 1\n";
  // Everything runs on one thread. The whole input is written and its write end closed before
  // serving, and the answers are read only afterwards.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // A default stop_token has no stop state, so only the end of input ends the loop.
  ServeStream(control, in[0], out[1], std::stop_token{});  // returns at the end of the input
  ::close(out[1]);
  std::string answers;
  std::array<char, 512> chunk{};
  // Reads until end of file or an error, collecting every answer line.
  for (ssize_t n = 0; (n = ::read(out[0], chunk.data(), chunk.size())) > 0;) {
    answers.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(answers,
            "ok 01 1 = 55\n"
            "error: line 4: unknown command 'bogus' (help lists them)\n"
            "error: line 5: longer than 4096 bytes\n"
            "ok 01 1 = 55 format 1\n");
}

// A client of the control socket: one line sent, one line back.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and only size-1 bytes are copied, so sun_path always ends with a
    // NUL. A longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // On failure, Ask answers "(not connected)" instead of using the socket.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) = delete;
  Client& operator=(Client&&) = delete;

  std::string Ask(const std::string& line) {
    const std::string text = line + "\n";
    if (!connected_) {
      return "(not connected)";
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process.
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
      return "";  // closed by the other side
    }
    std::string answer;
    char c = 0;
    // Reading one byte at a time stops at the newline without taking bytes of a later answer. End
    // of file returns what came, which is empty when the peer closed.
    while (::read(fd_, &c, 1) == 1 && c != '\n') {
      answer += c;
    }
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(SimControlSocket, ANewClientTakesThePlaceOfTheOld) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("sim-control-" + std::to_string(::getpid()));
  Engine engine(TwoInstruments());
  Control control(engine);
  {
    ControlSocket socket(path);
    // The thread is declared after the socket, so it is stopped and joined before the socket is
    // destroyed.
    std::jthread serving([&](const std::stop_token& stop) { socket.Serve(control, stop); });
    Client first(path);
    EXPECT_EQ(first.Ask("set 02 1 77"), "ok 02 1 = 77");
    // The second connection takes over, and the first is closed.
    Client second(path);
    EXPECT_EQ(second.Ask("get 02 1"), "ok 02 1 = 77 format 1");
    EXPECT_EQ(second.Ask("nonsense"),
              "error: line 2: unknown command 'nonsense' (help lists them)");
    // The old connection was closed, so the read meets end of file and the answer is empty.
    EXPECT_EQ(first.Ask("get 02 1"), "") << "closed when the second came";
    serving.request_stop();
  }
  // Destroying the socket at the end of the block removes its file.
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed with the socket";
  // Something else at the path is not taken.
  { std::ofstream(path.string()) << "x"; }
  // A regular file at the path makes the constructor throw and leaves the file in place.
  EXPECT_THROW(ControlSocket{path}, std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace mokta::sim
