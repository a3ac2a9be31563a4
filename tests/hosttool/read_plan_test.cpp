// The poll's read plan without a driver: which requests a round makes for a
// set of gates, what each gate takes from a request's words, and how the
// plan splits after an instrument answered EOT, round after round.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/channel.h"
#include "poll/read_plan.h"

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
    {"ALoneGateIsReadAsGiven", {"010053", "01020"}, true, {"010053=0", "01020=1"}},
    {"TheSameGateTwiceSharesItsRead", {"01005", "01005"}, true, {"01005<-0,1"}},
    // At 9600 baud 8E1, a gap of 12 ms and a turnaround of 10 ms, a request
    // of its own costs what about six more values of a block cost.
    {"AGapOfSixIsReadThrough", {"01000", "01007"}, true, {"01000:8<-0,1"}},
    {"AGapOfSevenIsSplitAt", {"01000", "01008"}, true, {"01000=0", "01008=1"}},
    {"InstrumentsAreApart",
     {"01000", "02001", "01001", "02002"},
     true,
     {"01000:2<-0,2", "02001:2<-1,3"}},
    {"HexInstrumentIdsInTheMadeAddress", {"0a005", "0A006"}, true, {"0A005:2<-0,1"}},
    {"ALoneFormatCodeUserBlocksAndIfgStayAsGiven",
     {"01000", "01000.", "01001", "01002:3", "IFG"},
     true,
     {"01000:2<-0,2", "01000.=1", "01002:3=3", "IFG=4"}},
    {"FormatCodesAreABlockOfTheirOwn",
     {"01002.", "01003", "01005.", "01007.", "01002", "02005."},
     true,
     {"01002.:6<-0,2,3", "01002:2<-1,4", "02005.=5"}},
    {"FormatCodesGateByGateWithoutThePlan", {"01002.", "01003."}, false, {"01002.=0", "01003.=1"}},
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
// A refused parameter fails every request that covers it with 1 (the
// instrument's NAKs, a reply refused), a silent one with 2 (no answer).
class Plant {
 public:
  explicit Plant(std::set<int> missing, std::set<int> refused = {}, std::set<int> silent = {})
      : missing_(std::move(missing)), refused_(std::move(refused)), silent_(std::move(silent)) {}

  static uint16_t Value(int32_t pno) { return static_cast<uint16_t>((pno * 257) + 11); }

  [[nodiscard]] Outcome Read(const Gate& gate) const {
    Outcome outcome;
    if (gate.IsIfg()) {
      outcome.values = {20};
      return outcome;
    }
    for (int32_t pno = gate.parsed.pno; pno < gate.parsed.pno + gate.Words(); ++pno) {
      const int key = (gate.parsed.instrumentId * 1000) + pno;
      if (missing_.contains(key) || refused_.contains(key) || silent_.contains(key)) {
        outcome.result = silent_.contains(key) ? kResultNoReply : 1;
        outcome.noParameter = missing_.contains(key);
        outcome.message = missing_.contains(key) ? "no such parameter: the instrument answered EOT"
                          : refused_.contains(key) ? "Receive() Reply with NAK"
                                                   : "Receive() No reply";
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
  // instrument * 1000 + parameter
  std::set<int> missing_;
  std::set<int> refused_;
  std::set<int> silent_;
};

// One round as the poll's channel thread makes it: a failed request the plan
// made is split, and its parts read at once. Each gate's outcome of the
// round, in the gates' order; requests counts the requests made.
std::vector<Outcome> Round(ReadPlan& plan, const Plant& plant, const std::vector<Gate>& gates,
                           long round, std::size_t* requests = nullptr) {
  plan.Rejoin(round);
  std::vector<Outcome> outcomes(gates.size());
  std::vector<int> recorded(gates.size(), 0);
  std::size_t r = 0;
  while (r < plan.Size()) {
    const PlannedRequest request = plan.At(r);
    const Outcome outcome = plant.Read(request.gate);
    if (requests != nullptr) {
      ++*requests;
    }
    if (outcome.result != kResultNoReply) {
      plan.Answered(r);
    }
    if (outcome.result > 0 && plan.Split(r, ParseLikeTheDriver,
                                         outcome.noParameter ? SplitCause::kNoParameter
                                         : outcome.result == kResultNoReply ? SplitCause::kNoReply
                                                                            : SplitCause::kFailure,
                                         round)) {
      continue;
    }
    plan.Keep(r, outcome);
    for (const std::size_t g : request.gates) {
      outcomes[g] = GateOutcome(request, gates[g], outcome);
      ++recorded[g];
    }
    ++r;
  }
  plan.EndRound(round);
  EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](int n) { return n == 1; }));
  return outcomes;
}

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
  for (long round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t requests = 0;
    const std::size_t before = plan.Size();
    const std::vector<Outcome> outcomes = Round(plan, plant, gates, round, &requests);
    if (round > 1) {
      EXPECT_EQ(plan.Size(), before) << "a split after the first round";
    }
    for (std::size_t g = 0; g < gates.size(); ++g) {
      const Outcome single = plant.Read(gates[g]);
      EXPECT_EQ(outcomes[g].result, single.result) << c.gates[g];
      EXPECT_EQ(outcomes[g].noParameter, single.noParameter) << c.gates[g];
      if (single.result == 0) {
        EXPECT_EQ(outcomes[g].values, single.values) << c.gates[g];
      }
    }
    EXPECT_EQ(requests, round == 1 ? c.firstRound : c.laterRounds);
  }
  ExpectEachGateOnce(plan, gates.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadPlanRoundsTest, ::testing::ValuesIn(kRoundsCases),
                         CaseName<RoundsCase>);

// ---- a parameter that fails: its neighbours still read ---------------------------

struct FaultCase {
  const char* name;
  std::set<int> refused;
  std::set<int> silent;
};

class ReadPlanFaultTest : public ::testing::TestWithParam<FaultCase> {};

// mokta poll PORT 01000 01001 01004 01005 01006 with parameter 5 refused or
// silent: the plan's one block is split down to the bad gate in the first
// round, every other gate reads in every round, and the block is tried
// whole again after kRoundsBeforeRejoin rounds, without costing the
// healthy gates their values then either.
TEST_P(ReadPlanFaultTest, OnlyTheBadGateFailsInEveryRound) {
  const FaultCase& c = GetParam();
  const std::vector<Gate> gates = GatesOf({"01000", "01001", "01004", "01005", "01006"});
  const Plant plant({}, c.refused, c.silent);
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(Describe(plan), std::vector<std::string>{"01000:7<-0,1,2,3,4"});
  std::vector<std::size_t> requests;
  for (long round = 1; round <= (2 * kRoundsBeforeRejoin) + 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::size_t made = 0;
    const std::vector<Outcome> outcomes = Round(plan, plant, gates, round, &made);
    requests.push_back(made);
    EXPECT_NE(outcomes[3].result, 0);
    for (const std::size_t g : {0U, 1U, 2U, 4U}) {
      EXPECT_EQ(outcomes[g].result, 0) << g;
      EXPECT_EQ(outcomes[g].values, plant.Read(gates[g]).values) << g;
    }
  }
  // The split costs its failed requests in the first round and when the
  // block is tried whole again; the rounds between read 01000:5, 01005 and
  // 01006.
  EXPECT_EQ(requests[1], 3U);
  EXPECT_EQ(requests[kRoundsBeforeRejoin - 1], 3U);
  EXPECT_GT(requests[kRoundsBeforeRejoin], 3U);
  EXPECT_EQ(requests[kRoundsBeforeRejoin + 1], 3U);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadPlanFaultTest,
                         ::testing::Values(FaultCase{"Refused", {1005}, {}},
                                           FaultCase{"Silent", {}, {1005}}),
                         CaseName<FaultCase>);

// An instrument that answers nothing is not one bad parameter: after the
// first round its block is read whole again, one time-out a round rather
// than one a gate, until the split would have been undone.
TEST(ReadPlanFaultTest, ASilentInstrumentIsReadWholeAfterTheFirstRound) {
  const std::vector<Gate> gates = GatesOf({"01000", "01001", "01004", "01005", "01006"});
  const Plant plant({}, {}, {1000, 1001, 1002, 1003, 1004, 1005, 1006});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  std::vector<std::size_t> requests;
  for (long round = 1; round <= kRoundsBeforeRejoin + 2; ++round) {
    std::size_t made = 0;
    for (const Outcome& outcome : Round(plan, plant, gates, round, &made)) {
      EXPECT_EQ(outcome.result, kResultNoReply);
    }
    requests.push_back(made);
    EXPECT_EQ(Describe(plan), std::vector<std::string>{"01000:7<-0,1,2,3,4"});
  }
  EXPECT_EQ(requests[0], 9U);  // the block, its halves, and theirs down to each gate
  EXPECT_EQ(requests[1], 1U);
  EXPECT_EQ(requests[kRoundsBeforeRejoin - 1], 1U);
  EXPECT_EQ(requests[kRoundsBeforeRejoin], 9U);  // tried in parts again
  EXPECT_EQ(requests[kRoundsBeforeRejoin + 1], 1U);
}

TEST(ReadPlanRejoinTest, AFailureSplitIsUndoneAfterItsRoundsAndAnEotSplitLasts) {
  const std::vector<Gate> gates = GatesOf({"01000", "01002", "02000", "02002"});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(Describe(plan), (std::vector<std::string>{"01000:3<-0,1", "02000:3<-2,3"}));
  ASSERT_TRUE(plan.Split(0, ParseLikeTheDriver, SplitCause::kFailure, 4));
  ASSERT_TRUE(plan.Split(2, ParseLikeTheDriver, SplitCause::kNoParameter, 4));
  const std::vector<std::string> split{"01000=0", "01002=1", "02000=2", "02002=3"};
  ASSERT_EQ(Describe(plan), split);
  EXPECT_FALSE(plan.Rejoin(4 + kRoundsBeforeRejoin - 1));
  EXPECT_EQ(Describe(plan), split);
  EXPECT_TRUE(plan.Rejoin(4 + kRoundsBeforeRejoin));
  EXPECT_EQ(Describe(plan), (std::vector<std::string>{"01000:3<-0,1", "02000=2", "02002=3"}));
  EXPECT_FALSE(plan.Rejoin(1000));
}

TEST(ReadPlanRejoinTest, APartThatFailsAgainIsUndoneWithTheWhole) {
  const std::vector<Gate> gates = GatesOf({"01000", "01001", "01002", "01003"});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_TRUE(plan.Split(0, ParseLikeTheDriver, SplitCause::kFailure, 1));
  ASSERT_TRUE(plan.Split(1, ParseLikeTheDriver, SplitCause::kFailure, 3));
  ASSERT_EQ(Describe(plan), (std::vector<std::string>{"01000:2<-0,1", "01002=2", "01003=3"}));
  EXPECT_TRUE(plan.Rejoin(1 + kRoundsBeforeRejoin));
  EXPECT_EQ(Describe(plan), std::vector<std::string>{"01000:4<-0,1,2,3"});
  ExpectEachGateOnce(plan, gates.size());
}

// ---- the plan by the line's cost ----------------------------------------------------

LineCost Line(uint16_t baud, uint16_t parity, uint16_t gapMs, double turnaroundMs) {
  LineOptions line;
  line.baudRate = baud;
  line.parity = parity;
  LineCost cost = LineCostOf(line, gapMs);
  cost.turnaroundMs = turnaroundMs;
  return cost;
}

// The cheapest cover of one instrument's parameters by runs, tried every way:
// each of the 2^(n-1) ways to cut the sorted parameters.
double BruteForceMs(const std::vector<int32_t>& pnos, const LineCost& cost) {
  double best = std::numeric_limits<double>::infinity();
  const std::size_t cuts = pnos.empty() ? 0 : pnos.size() - 1;
  for (unsigned mask = 0; mask < (1U << cuts); ++mask) {
    double total = 0.0;
    std::size_t first = 0;
    for (std::size_t k = 0; k < pnos.size(); ++k) {
      if (k == pnos.size() - 1 || (mask & (1U << k)) != 0) {
        const int32_t size = pnos[k] - pnos[first] + 1;
        if (size > 1 && pnos[first] + size > kLastPno) {
          total = std::numeric_limits<double>::infinity();
          break;
        }
        total += cost.RequestMs(size);
        first = k + 1;
      }
    }
    best = std::min(best, total);
  }
  return best;
}

struct LineCase {
  const char* name;
  LineCost cost;
  std::vector<std::string> requests;  // for 01000 and 01007
};

// Two gates with six parameters between them: one block of eight, or two
// single reads, whichever the line makes cheaper.
const LineCase kLineCases[] = {
    {"DefaultLine", Line(9600, kParityEven, 12, 10), {"01000:8<-0,1"}},
    // Each value's four characters cost 33 ms on a slow line, far more than
    // a request's own overhead.
    {"SlowLineReadsThemApart", Line(1200, kParityNone, 12, 10), {"01000=0", "01007=1"}},
    // An instrument that answers at once leaves a request little overhead.
    {"QuickInstrumentReadsThemApart", Line(9600, kParityEven, 12, 0), {"01000=0", "01007=1"}},
    // A slow instrument or a long gap makes every request dear.
    {"SlowInstrumentReadsThrough", Line(9600, kParityEven, 12, 150), {"01000:8<-0,1"}},
    {"LongGapReadsThrough", Line(9600, kParityEven, 100, 0), {"01000:8<-0,1"}},
    // At 38400 baud RTS is held 15 ms whatever the frame: a block of eight
    // costs what a single read costs.
    {"FastLineReadsThrough", Line(38400, kParityNone, 0, 0), {"01000:8<-0,1"}},
};

class ReadPlanCostTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadPlanCostTest, EachLineGetsThePlanThatIsCheapestForIt) {
  const std::vector<Gate> gates = GatesOf({"01000", "01007"});
  const ReadPlan plan(gates, true, ParseLikeTheDriver, GetParam().cost);
  EXPECT_EQ(Describe(plan), GetParam().requests);
  ExpectEachGateOnce(plan, gates.size());
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadPlanCostTest, ::testing::ValuesIn(kLineCases),
                         CaseName<LineCase>);

// On every line and for every gate set, the plan costs what the cheapest
// cover costs, and never more than reading gate by gate.
TEST(ReadPlanCostTest, NoPlanIsDearerThanTheCheapestCoverOrGateByGate) {
  const std::vector<LineCost> lines = {
      Line(1200, kParityNone, 12, 10), Line(9600, kParityEven, 12, 10),
      Line(9600, kParityEven, 0, 2),   Line(19200, kParityEven, 12, 40),
      Line(38400, kParityNone, 0, 0),  Line(9600, kParityEven, 12, 500),
  };
  const std::vector<std::vector<std::string>> sets = {
      {"01000", "01001", "01002", "01003"},
      {"01000", "01004", "01009", "01017", "01030", "01031"},
      {"01000", "010001", "01002.", "01003.", "01009.", "01012", "02012"},
      {"01100", "01110", "01118", "01119", "01126", "01127"},
      {"01000", "01008", "01016", "01024", "01032", "01040", "01048", "01056"},
  };
  for (const LineCost& cost : lines) {
    for (const auto& texts : sets) {
      SCOPED_TRACE(texts.front() + " ... at " + std::to_string(cost.characterMs) +
                   " ms a character");
      const std::vector<Gate> gates = GatesOf(texts);
      const ReadPlan plan(gates, true, ParseLikeTheDriver, cost);
      const ReadPlan byGate(gates, false, ParseLikeTheDriver, cost);
      EXPECT_LE(plan.CostMs(), byGate.CostMs() + 1e-9);
      // The cheapest cover of each instrument's values and format codes.
      std::map<std::pair<int32_t, bool>, std::set<int32_t>> groups;
      for (const Gate& gate : gates) {
        groups[{gate.parsed.instrumentId, gate.IsFormatCode()}].insert(gate.parsed.pno);
      }
      double cheapest = 0.0;
      for (const auto& [group, pnos] : groups) {
        cheapest += BruteForceMs({pnos.begin(), pnos.end()}, cost);
      }
      EXPECT_NEAR(plan.CostMs(), cheapest, 1e-6);
      ExpectEachGateOnce(plan, gates.size());
    }
  }
}

// At 1200 baud a value costs 33 ms and RTS is held about 60 ms; a slow
// instrument makes a request of its own dear enough to read through.
TEST(ReadPlanCostTest, AMeasuredTurnaroundReplansOnlyItsInstrument) {
  const std::vector<Gate> gates = GatesOf({"01000", "01004", "02000", "02002"});
  ReadPlan plan(gates, true, ParseLikeTheDriver, Line(1200, kParityNone, 12, 10));
  ASSERT_EQ(Describe(plan), (std::vector<std::string>{"01000=0", "01004=1", "02000:3<-2,3"}));
  ASSERT_TRUE(plan.Split(2, ParseLikeTheDriver));  // instrument 02 lacks parameter 1
  // Within the RTS hold a turnaround says nothing: the plan stays.
  EXPECT_FALSE(plan.Retune({{1, 50.0}, {2, 50.0}}, ParseLikeTheDriver));
  // Instrument 01 answers after 200 ms: its two gates become one block;
  // 02's split stays.
  EXPECT_TRUE(plan.Retune({{1, 200.0}, {2, 5.0}}, ParseLikeTheDriver));
  EXPECT_EQ(Describe(plan), (std::vector<std::string>{"01000:5<-0,1", "02000=2", "02002=3"}));
  EXPECT_FALSE(plan.Retune({{1, 200.0}, {2, 5.0}}, ParseLikeTheDriver));
  ExpectEachGateOnce(plan, gates.size());
}

// What an EOT taught outlives a new plan: no request the plan makes again
// covers the parameters of one that the instrument refused whole.
TEST(ReadPlanCostTest, ANewPlanKeepsClearOfWhatTheInstrumentLacks) {
  const std::vector<Gate> gates = GatesOf({"01000", "01002", "01007"});
  const Plant plant({1001});
  ReadPlan plan(gates, true, ParseLikeTheDriver);
  ASSERT_EQ(Describe(plan), std::vector<std::string>{"01000:8<-0,1,2"});
  Round(plan, plant, gates, 1);
  ASSERT_TRUE(plan.Retune({{1, 30.0}}, ParseLikeTheDriver));  // a plan made anew
  for (long round = 2; round <= 3; ++round) {
    std::size_t requests = 0;
    const std::vector<Outcome> outcomes = Round(plan, plant, gates, round, &requests);
    EXPECT_EQ(requests, plan.Size()) << "a request answered EOT in round " << round;
    EXPECT_TRUE(std::all_of(outcomes.begin(), outcomes.end(),
                            [](const Outcome& outcome) { return outcome.result == 0; }));
  }
}

}  // namespace
}  // namespace mokta
