// The poll's read plan without a driver: which requests a round makes for a
// set of gates, what each gate takes from a request's words, and how the
// plan splits after an instrument answered EOT, round after round.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hosttool/channel.h"
#include "hosttool/read_plan.h"

namespace mokta {
namespace {

constexpr int32_t kIfgFormat = 4;
constexpr int32_t kFormatCode = 2;
constexpr int kLastPno = 127;

// What the driver's address parsers make of the addresses used here
// ("IIPPP", "IIPPPb", "IIPPP.", "IFG"), and the block parser's limits: at
// least two values, the first parameter plus the size 127 at most, no bit.
bool ParseLikeTheDriver(Gate& gate) {
  const std::string& text = gate.address;
  if (text == "IFG") {
    gate.parsed = {0, kIfgFormat, 0, -1, 16};
    return gate.count == 0;
  }
  GateAddress parsed{std::stoi(text.substr(0, 2), nullptr, 16), 0, std::stoi(text.substr(2, 3)), -1,
                     16};
  if (text.size() > 5 && text[5] == '.') {
    parsed.format = kFormatCode;
  } else if (text.size() > 5) {
    parsed.bitNumber = std::stoi(text.substr(5, 1), nullptr, 16);
    parsed.width = 1;
  }
  if (gate.count > 0 &&
      (parsed.bitNumber >= 0 || gate.count < 2 || parsed.pno + gate.count > kLastPno)) {
    return false;
  }
  gate.parsed = parsed;
  return true;
}

std::vector<Gate> GatesOf(const std::vector<std::string>& texts) {
  std::vector<Gate> gates;
  for (const std::string& text : texts) {
    std::string problem;
    auto gate = GateFromText(text, &problem);
    EXPECT_TRUE(gate.has_value()) << problem;
    EXPECT_TRUE(ParseLikeTheDriver(*gate)) << text;
    gates.push_back(*gate);
  }
  return gates;
}

// A request as the cases write it: "01000:3<-0,1,2" for one the plan made
// (its address and the gates it serves), "01005.=3" for gate 3 as given.
std::string Describe(const PlannedRequest& request) {
  std::string text = request.gate.Label() + (request.asGiven ? "=" : "<-");
  for (std::size_t k = 0; k < request.gates.size(); ++k) {
    text += (k == 0 ? "" : ",") + std::to_string(request.gates[k]);
  }
  return text;
}

std::vector<std::string> Describe(const ReadPlan& plan) {
  std::vector<std::string> texts;
  for (const PlannedRequest& request : plan.Requests()) {
    texts.push_back(Describe(request));
  }
  return texts;
}

// Every gate is served by exactly one request, and every request the plan
// made passed the driver's parser.
void ExpectEachGateOnce(const ReadPlan& plan, std::size_t gates) {
  std::multiset<std::size_t> served;
  for (const PlannedRequest& request : plan.Requests()) {
    served.insert(request.gates.begin(), request.gates.end());
    Gate checked = request.gate;
    EXPECT_TRUE(ParseLikeTheDriver(checked)) << Describe(request);
  }
  for (std::size_t g = 0; g < gates; ++g) {
    EXPECT_EQ(served.count(g), 1U) << "gate " << g;
  }
  EXPECT_EQ(served.size(), gates);
}

// A case's name for the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---- which requests a round makes -----------------------------------------------

struct PlanCase {
  const char* name;
  std::vector<std::string> gates;
  bool joined;
  std::vector<std::string> requests;
};

std::vector<std::string> Sequence(const char* instrument, int from, int to) {
  std::vector<std::string> gates;
  for (int pno = from; pno <= to; ++pno) {
    const std::string digits = std::to_string(pno);
    gates.push_back(instrument + std::string(3 - digits.size(), '0') + digits);
  }
  return gates;
}

const PlanCase kPlanCases[] = {
    {"GateByGateWithoutThePlan",
     {"01000", "01001", "010017"},
     false,
     {"01000=0", "01001=1", "010017=2"}},
    {"NeighboursAreOneBlock", {"01000", "01001", "01002"}, true, {"01000:3<-0,1,2"}},
    {"BitsAndTheirValueShareOneSingleRead", {"010057", "01005", "010053"}, true, {"01005<-0,1,2"}},
    {"ALoneGateIsReadAsGiven", {"010053", "01010"}, true, {"010053=0", "01010=1"}},
    {"TheSameGateTwiceSharesItsRead", {"01005", "01005"}, true, {"01005<-0,1"}},
    {"AGapOfThreeIsReadThrough", {"01000", "01004"}, true, {"01000:5<-0,1"}},
    {"AGapOfFourIsSplitAt", {"01000", "01005"}, true, {"01000=0", "01005=1"}},
    {"InstrumentsAreApart",
     {"01000", "02001", "01001", "02002"},
     true,
     {"01000:2<-0,2", "02001:2<-1,3"}},
    {"HexInstrumentIdsInTheMadeAddress", {"0a005", "0A006"}, true, {"0A005:2<-0,1"}},
    {"FormatCodesUserBlocksAndIfgStayAsGiven",
     {"01000", "01000.", "01001", "01002:3", "IFG"},
     true,
     {"01000:2<-0,2", "01000.=1", "01002:3=3", "IFG=4"}},
    {"RequestsComeInTheOrderOfTheirFirstGate",
     {"01010", "01000", "01011"},
     true,
     {"01010:2<-0,2", "01000=1"}},
    // The block parser: the first parameter plus the size 127 at most, so
    // parameter 127 is never part of a block.
    {"ParameterOneHundredTwentySevenIsReadAlone",
     {"01120", "01124", "01127"},
     true,
     {"01120:5<-0,1", "01127=2"}},
};

class ReadPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ReadPlanTest, JoinsNeighboursWithinTheRuleAndTheDriversLimits) {
  const PlanCase& c = GetParam();
  const std::vector<Gate> gates = GatesOf(c.gates);
  const ReadPlan plan(gates, c.joined, ParseLikeTheDriver);
  EXPECT_EQ(Describe(plan), c.requests);
  EXPECT_EQ(plan.Joined(), c.joined);
  ExpectEachGateOnce(plan, gates.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadPlanTest, ::testing::ValuesIn(kPlanCases), CaseName<PlanCase>);

TEST(ReadPlanLimitsTest, AWholeInstrumentIsTheLargestBlockAndTheLastParameterAlone) {
  const std::vector<Gate> gates = GatesOf(Sequence("01", 0, kLastPno));
  const ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(plan.Size(), 2U);
  EXPECT_EQ(plan.At(0).gate.Label(), "01000:127");
  EXPECT_EQ(plan.At(0).gates.size(), 127U);
  EXPECT_EQ(Describe(plan.At(1)), "01127=127");
  ExpectEachGateOnce(plan, gates.size());
}

TEST(ReadPlanLimitsTest, AnAddressTheDriverRefusesLeavesItsGatesAsGiven) {
  const auto refuseBlocks = [](Gate& gate) { return gate.count == 0 && ParseLikeTheDriver(gate); };
  const std::vector<Gate> gates = GatesOf({"01000", "01001", "01002", "010023"});
  const ReadPlan plan(gates, true, refuseBlocks);
  EXPECT_EQ(Describe(plan),
            (std::vector<std::string>{"01000=0", "01001=1", "01002=2", "010023=3"}));
}

// ---- what each gate takes from a request ----------------------------------------

struct WordCase {
  const char* gate;
  uint16_t value;
};

class GateOutcomeTest : public ::testing::TestWithParam<WordCase> {};

// A block of parameters 4 and 5 holding 0xA5C3 and 300: each gate gets the
// value a single read of it gives, a bit as 0 or 1.
TEST_P(GateOutcomeTest, IsWhatASingleReadOfTheGateGives) {
  const std::vector<Gate> gates = GatesOf({"01004", "01005", GetParam().gate});
  const ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(plan.Size(), 1U);
  ASSERT_EQ(plan.At(0).gate.Label(), "01004:2");
  Outcome block;
  block.values = {0xA5C3, 300};
  block.latencyMs = 33.5;
  const Outcome own = GateOutcome(plan.At(0), gates[2], block);
  EXPECT_EQ(own.values, std::vector<uint16_t>{GetParam().value});
  EXPECT_EQ(own.result, 0);
  EXPECT_EQ(own.latencyMs, 33.5);
}

INSTANTIATE_TEST_SUITE_P(Words, GateOutcomeTest,
                         ::testing::Values(WordCase{"01004", 0xA5C3}, WordCase{"01005", 300},
                                           WordCase{"010040", 1}, WordCase{"010041", 1},
                                           WordCase{"010042", 0}, WordCase{"010046", 1},
                                           WordCase{"010047", 1}, WordCase{"010048", 1},
                                           WordCase{"01004E", 0}, WordCase{"01004F", 1},
                                           WordCase{"010052", 1}, WordCase{"010050", 0}));

TEST(GateOutcomeTest, AFailedBlockFailsEachGateWithItsResultAndMessage) {
  const std::vector<Gate> gates = GatesOf({"01004", "010051"});
  const ReadPlan plan(gates, true, ParseLikeTheDriver);
  Outcome failed;
  failed.result = kResultNoReply;
  failed.message = "Receive() No reply";
  failed.values = {0, 0};
  for (const Gate& gate : gates) {
    const Outcome own = GateOutcome(plan.At(0), gate, failed);
    EXPECT_EQ(own.result, kResultNoReply);
    EXPECT_EQ(own.message, failed.message);
  }
}

TEST(GateOutcomeTest, AGateReadAsGivenKeepsItsOutcome) {
  const std::vector<Gate> gates = GatesOf({"01000:3"});
  const ReadPlan plan(gates, true, ParseLikeTheDriver);
  Outcome outcome;
  outcome.values = {1, 2, 3};
  EXPECT_EQ(GateOutcome(plan.At(0), gates[0], outcome).values, outcome.values);
}

// ---- splitting after EOT ---------------------------------------------------------

TEST(ReadPlanSplitTest, HalvesTheParametersAndStopsAtOne) {
  const std::vector<Gate> gates = GatesOf({"02005", "02007", "02009", "02010", "02011"});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(Describe(plan), std::vector<std::string>{"02005:7<-0,1,2,3,4"});
  ASSERT_TRUE(plan.Split(0, ParseLikeTheDriver));
  EXPECT_EQ(Describe(plan), (std::vector<std::string>{"02005:5<-0,1,2", "02010:2<-3,4"}));
  ASSERT_TRUE(plan.Split(1, ParseLikeTheDriver));
  EXPECT_EQ(Describe(plan), (std::vector<std::string>{"02005:5<-0,1,2", "02010=3", "02011=4"}));
  EXPECT_FALSE(plan.Split(1, ParseLikeTheDriver));
  EXPECT_EQ(plan.Size(), 3U);
  ExpectEachGateOnce(plan, gates.size());
}

TEST(ReadPlanSplitTest, NothingToSplitInOneParameterOrAGateAsGiven) {
  const std::vector<Gate> gates = GatesOf({"01005", "010053", "01020:4"});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(Describe(plan), (std::vector<std::string>{"01005<-0,1", "01020:4=2"}));
  EXPECT_FALSE(plan.Split(0, ParseLikeTheDriver));
  EXPECT_FALSE(plan.Split(1, ParseLikeTheDriver));
  EXPECT_FALSE(plan.Split(2, ParseLikeTheDriver));
}

TEST(ReadPlanSplitTest, PartsKeepTheWordsAlreadyRead) {
  const std::vector<Gate> gates = GatesOf({"01000", "01001", "01003", "01004"});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  Outcome read;
  read.values = {10, 11, 12, 13, 14};
  plan.Keep(0, read);
  ASSERT_TRUE(plan.Split(0, ParseLikeTheDriver));
  ASSERT_EQ(plan.Size(), 2U);
  EXPECT_EQ(plan.At(0).words, (std::vector<uint16_t>{10, 11}));
  EXPECT_EQ(plan.At(1).words, (std::vector<uint16_t>{13, 14}));

  Outcome failed;
  failed.result = 1;
  failed.values = {0, 0};
  plan.Keep(0, failed);
  EXPECT_EQ(plan.At(0).words, (std::vector<uint16_t>{10, 11}));
}

// ---- rounds against instruments that lack parameters ----------------------------

// Instruments 01 and 02 with every parameter but the missing ones: what the
// driver's read of a gate gives, as a single read or a block.
class Plant {
 public:
  explicit Plant(std::set<int> missing) : missing_(std::move(missing)) {}

  static uint16_t Value(int32_t pno) { return static_cast<uint16_t>((pno * 257) + 11); }

  [[nodiscard]] Outcome Read(const Gate& gate) const {
    Outcome outcome;
    if (gate.IsIfg()) {
      outcome.values = {20};
      return outcome;
    }
    for (int32_t pno = gate.parsed.pno; pno < gate.parsed.pno + gate.Words(); ++pno) {
      if (missing_.contains((gate.parsed.instrumentId * 1000) + pno)) {
        outcome.result = 1;
        outcome.noParameter = true;
        outcome.message = "no such parameter: the instrument answered EOT";
        outcome.values.assign(static_cast<std::size_t>(gate.Words()), 0);
        return outcome;
      }
      const uint16_t value = Value(pno);
      if (gate.IsBit()) {
        outcome.values.push_back(static_cast<uint16_t>((value >> gate.parsed.bitNumber) & 1U));
      } else if (gate.IsFormatCode()) {
        outcome.values.push_back(static_cast<uint16_t>(pno % 5));
      } else {
        outcome.values.push_back(value);
      }
    }
    return outcome;
  }

 private:
  std::set<int> missing_;  // instrument * 1000 + parameter
};

struct RoundsCase {
  const char* name;
  std::vector<std::string> gates;
  std::set<int> missing;
  std::size_t firstRound;   // requests the first round makes
  std::size_t laterRounds;  // and every round after it
};

const RoundsCase kRoundsCases[] = {
    {"NothingMissing", {"01000", "01001", "01002.", "010023", "01003"}, {}, 2, 2},
    {"MissingGatesInsideABlock", {"02005", "02007", "02009", "02010", "02011"}, {2010, 2011}, 5, 3},
    {"AMissingParameterInAGap", {"01000", "01002"}, {1001}, 3, 2},
    {"AMissingParameterWithItsBits", {"01005", "010053", "01006"}, {1005}, 3, 2},
    {"TwoInstrumentsAndFormatCodes",
     {"01000", "02000", "01001.", "01001", "02002", "020031", "02003", "01002:2"},
     {2002},
     8,
     6},
};

class ReadPlanRoundsTest : public ::testing::TestWithParam<RoundsCase> {};

// Each round as the poll's channel thread makes it: every gate gets what a
// single read of it gives, EOT included; the first round splits what it
// must, and later rounds make no request more than the plan they settled on.
TEST_P(ReadPlanRoundsTest, EveryGateGetsItsSingleReadAndLaterRoundsSplitNothing) {
  const RoundsCase& c = GetParam();
  const std::vector<Gate> gates = GatesOf(c.gates);
  const Plant plant(c.missing);
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t requests = 0;
    std::vector<int> recorded(gates.size(), 0);
    std::size_t r = 0;
    while (r < plan.Size()) {
      const Outcome outcome = plant.Read(plan.At(r).gate);
      ++requests;
      if (outcome.noParameter && plan.Split(r, ParseLikeTheDriver)) {
        EXPECT_EQ(round, 1) << "a split after the first round";
        continue;
      }
      plan.Keep(r, outcome);
      for (const std::size_t g : plan.At(r).gates) {
        const Outcome own = GateOutcome(plan.At(r), gates[g], outcome);
        const Outcome single = plant.Read(gates[g]);
        EXPECT_EQ(own.result, single.result) << c.gates[g];
        EXPECT_EQ(own.noParameter, single.noParameter) << c.gates[g];
        if (single.result == 0) {
          EXPECT_EQ(own.values, single.values) << c.gates[g];
        }
        ++recorded[g];
      }
      ++r;
    }
    EXPECT_EQ(requests, round == 1 ? c.firstRound : c.laterRounds);
    EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](int n) { return n == 1; }));
  }
  ExpectEachGateOnce(plan, gates.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadPlanRoundsTest, ::testing::ValuesIn(kRoundsCases),
                         CaseName<RoundsCase>);

}  // namespace
}  // namespace mokta
