// A recorded line played back: traces read into steps (and refused with
// their line), and the master's frames matched against the recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "mokta/sim/replay.h"
#include "mokta/wire.h"

namespace mokta::sim {
namespace {

using ::testing::HasSubstr;

// A driver's trace of one line: a block read, a single read whose first
// answer has a wrong BCC and is asked for again, then a read of a parameter
// that gets no answer until the NAK, which gets EOT.
constexpr const char* kDriverTrace =
    "# wire trace: seconds (monotonic clock), port handle, event, bytes\n"  // 1
    "100.000000 h1 open /dev/pts/9\n"                                       // 2
    "100.010000 h1 tx 04 81 80 83 82 05\n"                                  // 3  A
    "100.010020 h1 sent\n"                                                  // 4
    "100.030000 h1 rx 02 80 84 81 FB 81 84 82\n"                            // 5
    "100.031000 h1 rx AC 82 88 83 D1 03 8E\n"                               // 6
    "100.100000 h1 tx 04 81 84 85 05\n"                                     // 7  B
    "100.116000 h1 rx 02 84 84 82 DE 03 DE\n"                               // 8
    "100.130000 h1 tx 15\n"                                                 // 9  NAK
    "100.150000 h1 rx 02 84 84 82 DE 03 DF\n"                               // 10
    "100.200000 h1 tx 04 81 85 84 05\n"                                     // 11 C
    "100.700000 h1 tx 15\n"                                                 // 12 NAK
    "100.720000 h1 rx 04\n"                                                 // 13
    "100.800000 h1 close\n";                                                // 14

constexpr const char* kRequestA = "04 81 80 83 82 05";
constexpr const char* kRequestB = "04 81 84 85 05";
constexpr const char* kRequestC = "04 81 85 84 05";
constexpr const char* kNeverRecorded = "04 81 86 87 05";
constexpr const char* kAnswerA = "02 80 84 81 FB 81 84 82 AC 82 88 83 D1 03 8E";
constexpr const char* kAnswerBadBcc = "02 84 84 82 DE 03 DE";
constexpr const char* kAnswerB = "02 84 84 82 DE 03 DF";

// Read feeds the text to ReadReplayScript through a string stream, the same reader a file goes
// through, so any TraceError reaches the test unchanged.
std::vector<ReplayStep> Read(const std::string& text) {
  std::istringstream in(text);
  return ReadReplayScript(in);
}

// Bytes dereferences ParseHex's result without a check, so it is only given hex written in this
// file.
std::vector<uint8_t> Bytes(const std::string& hex) {
  return *wire::ParseHex(hex);
}

// Each step pairs a master frame with the instrument bytes that followed it up to the next master
// frame; line is the 1-based trace line of that frame, header comment included, and gap runs from
// the tx line to the first rx. For A: 100.030000 - 100.010000 = 0.020, not measured from the
// "sent" line at 100.010020, which would fall outside the 1e-6 tolerance.
TEST(ReplayScript, DriverTraceCutIntoRequestsAndTheirAnswers) {
  const std::vector<ReplayStep> steps = Read(kDriverTrace);
  // Five steps: three requests and two NAKs; the open, sent and close lines make none.
  ASSERT_EQ(steps.size(), 5U);
  struct Expected {
    const char* request;
    int line;
    const char* answer;  // "" for silence
    double gap;
  };
  const Expected expected[] = {{kRequestA, 3, kAnswerA, 0.020},
                               {kRequestB, 7, kAnswerBadBcc, 0.016},
                               {"15", 9, kAnswerB, 0.020},
                               {kRequestC, 11, "", 0.0},
                               {"15", 12, "04", 0.020}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wire::Hex(steps[i].request), expected[i].request);
    EXPECT_EQ(steps[i].line, expected[i].line);
    EXPECT_EQ(wire::Hex(steps[i].answer), expected[i].answer);
    EXPECT_NEAR(steps[i].gap.count(), expected[i].gap, 1e-6);
  }
  // The answer read over two lines is one reply block.
  EXPECT_EQ(steps[0].answerFrames.size(), 1U);
}

// In the simulator's own trace the directions are swapped: rx is the master and tx the answer.
// Text after two spaces is a description and is skipped, and "tx (nothing)" records silence as an
// empty answer.
TEST(ReplayScript, SimulatorTraceHasTheMastersFramesAsRx) {
  const std::vector<ReplayStep> steps = Read(
      "100.000000 rx 04 81 84 85 05  read request: instrument 01, parameter 4, BCC 85 ok\n"
      "100.003000 tx 02 84 84 82 DE 03 DF  reply block (last): 4=350 (format 0), BCC DF ok\n"
      "100.100000 rx 04 81 85 84 05  read request: instrument 01, parameter 5, BCC 84 ok\n"
      "100.103000 tx (nothing) [fault: silence]\n");
  ASSERT_EQ(steps.size(), 2U);
  EXPECT_EQ(wire::Hex(steps[0].answer), kAnswerB);
  EXPECT_NEAR(steps[0].gap.count(), 0.003, 1e-6);
  EXPECT_EQ(steps[1].line, 3);
  EXPECT_TRUE(steps[1].answer.empty());
}

TEST(ReplayScript, PortReopenedUnderAnotherHandleIsStillOneLine) {
  // A handle may come back after others: one port at a time is one line.
  const std::vector<ReplayStep> steps = Read(
      "1.0 h1 open COM1\n1.1 h1 tx 04 81 84 85 05\n1.2 h1 close\n"
      "2.0 h2 open COM1\n2.1 h2 tx 04 81 85 84 05\n2.2 h2 close\n"
      "3.0 h1 open COM1\n3.1 h1 tx 04 81 84 85 05\n3.2 h1 rx 02 84 84 82 DE 03 DF\n");
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_EQ(steps[2].line, 8);
  EXPECT_EQ(wire::Hex(steps[2].answer), kAnswerB);
}

// An rx before any tx has no request to belong to, so it is dropped rather than refused.
TEST(ReplayScript, InstrumentBytesBeforeTheFirstRequestAreLeftOut) {
  const std::vector<ReplayStep> steps =
      Read("1.0 h1 rx 03 8E\n1.1 h1 tx 04 81 84 85 05\n1.2 h1 rx 02 84 84 82 DE 03 DF\n");
  ASSERT_EQ(steps.size(), 1U);
  EXPECT_EQ(wire::Hex(steps[0].answer), kAnswerB);
}

// The line reported is where reading failed. At the end of input it is one past the last line: 3
// for a two-line text, and 1 for the empty text.
TEST(ReplayScript, UnusableTracesAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    const char* text;
    int line;
    const char* problem;
  };
  const Case cases[] = {
      {"line cut inside a byte", "1.0 h1 tx 04 81 84 85 05\n1.1 h1 rx 02 8", 2, "not a byte"},
      {"unknown event", "1.0 h1 tx 04 81 84 85 05\n\n1.1 h1 frob 02\n", 3, "no event"},
      {"no time", "# header\nh1 tx 04\n", 2, "not a time"},
      {"time alone", "1.0\n", 1, "nothing after it"},
      {"nothing of the master", "# header\n1.0 h1 rx 02 84 84 82 DE 03 DF\n", 3,
       "no frame of the master"},
      {"empty", "", 1, "no frame of the master"},
      {"two lines at once",
       "1.0 h1 open /dev/pts/1\n1.0 h2 open /dev/pts/2\n1.1 h1 tx 04 81 84 85 05\n"
       "1.2 h2 tx 04 82 84 86 05\n",
       3, "a frame of port h1 while port h2 is open"},
      {"both traces mixed", "1.0 h1 tx 04 81 84 85 05\n1.1 tx 02 84 84 82 DE 03 DF  reply\n", 2,
       "mixed"},
  };
  // Read must throw: ADD_FAILURE marks a case that was accepted. Only TraceError is caught, so any
  // other exception fails the test outright.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Read(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const TraceError& error) {
      EXPECT_EQ(error.Line(), c.line);
      // what() carries "line N: " before the problem, and Problem() carries the problem alone.
      EXPECT_THAT(error.what(), HasSubstr("line " + std::to_string(c.line) + ": "));
      EXPECT_THAT(error.Problem(), HasSubstr(c.problem));
    }
  }
}

// LoadReplayScript reads a path, and its error puts the path before the problem.
TEST(ReplayScript, FileErrorsNameTheFileAndLine) {
  try {
    LoadReplayScript("/nonexistent/replay.trace");
    ADD_FAILURE() << "accepted";
  } catch (const TraceError& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("/nonexistent/replay.trace: the trace file does not exist"));
  }
}

// The master's frames in turn, each with the answer it should get.
struct Exchange {
  const char* frame;
  const char* answer;  // "" for none
};

// counters is compared whole with GetCounters. In these cases the first field equals the frames
// received, the second those matched as recorded, the third the departures, and the fourth the
// departures left with no answer at all.
struct MatchCase {
  const char* name;
  const char* trace;
  std::vector<Exchange> exchanges;
  ReplayCounters counters;
  // Each report is matched by substring, in the order it was emitted, and the report count must
  // match too.
  std::vector<const char*> reports;  // a piece of each report, in order
};

class ReplayMatching : public ::testing::TestWithParam<MatchCase> {};

// Frames are received one simulated second apart, so the times never go backwards.
TEST_P(ReplayMatching, AnswersAndReports) {
  const MatchCase& c = GetParam();
  std::vector<std::string> reports;
  // Every report text the replayer emits is collected, in order.
  Replayer replayer(Read(c.trace), [&](const std::string& text) { reports.push_back(text); });
  double now = 0;
  for (const Exchange& exchange : c.exchanges) {
    SCOPED_TRACE(exchange.frame);
    now += 1.0;
    const Output out = replayer.Receive(Bytes(exchange.frame), Seconds(now));
    EXPECT_EQ(wire::Hex(out.bytes), exchange.answer);
    // The simulator sends what the trace events carry.
    std::vector<uint8_t> sent;
    // The bytes the Tx events carry, joined, must equal out.bytes.
    for (const TraceEvent& event : out.events) {
      if (event.direction == Direction::Tx) {
        sent.insert(sent.end(), event.bytes.begin(), event.bytes.end());
      }
    }
    EXPECT_EQ(sent, out.bytes);
    // newFrame is set exactly for frames that start with EOT, that is requests, and not for a NAK,
    // an ACK or a stray byte.
    EXPECT_EQ(out.newFrame, Bytes(exchange.frame)[0] == wire::kEot);
  }
  EXPECT_EQ(replayer.GetCounters(), c.counters);
  ASSERT_EQ(reports.size(), c.reports.size()) << ::testing::PrintToString(reports);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_THAT(reports[i], HasSubstr(c.reports[i]));
  }
}

// A trace that ends inside a reply block: the part recorded is what is sent.
constexpr const char* kTruncatedTrace = "1.0 h1 tx 04 81 80 83 82 05\n1.02 h1 rx 02 80 84 81";

// The cases show the departure rules. A request found elsewhere is answered as recorded there, and
// the position moves to it. An unknown frame, or an unrecorded ACK, gets silence, and the replay
// waits where it was. An unrecorded NAK resends the last answer. Past the end the replay starts
// over from the first step. A truncated block sends the bytes recorded. The lambda names each
// instance after its case, so those names must be valid test identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayMatching,
    ::testing::Values(
        MatchCase{"exact_run",
                  kDriverTrace,
                  {{kRequestA, kAnswerA},
                   {kRequestB, kAnswerBadBcc},
                   {"15", kAnswerB},
                   {kRequestC, ""},
                   {"15", "04"}},
                  {5, 5, 0, 0},
                  {}},
        MatchCase{"request_out_of_order",
                  kDriverTrace,
                  {{kRequestB, kAnswerBadBcc}, {kRequestA, kAnswerA}, {kRequestB, kAnswerBadBcc}},
                  {3, 1, 2, 0},
                  {"line 3: expected 04 81 80 83 82 05 (read request: instrument 01, parameters "
                   "0..2 (3), BCC 82 ok), received 04 81 84 85 05 (read request: instrument 01, "
                   "parameter 4, BCC 85 ok); answered as recorded later, 1 frame of the "
                   "recording skipped (line 7)",
                   "line 9: expected 15 (NAK), received 04 81 80 83 82 05 (read request: "
                   "instrument 01, parameters 0..2 (3), BCC 82 ok); answered as recorded "
                   "earlier (line 3)"}},
        MatchCase{"unknown_request_gets_silence_and_the_replay_waits",
                  kDriverTrace,
                  {{kNeverRecorded, ""}, {"15", ""}, {kRequestA, kAnswerA}},
                  {3, 1, 2, 2},
                  {"line 3: expected 04 81 80 83 82 05",
                   "received 15 (NAK); not recorded here: no answer"}},
        MatchCase{"nak_not_recorded_repeats_the_last_answer",
                  kDriverTrace,
                  {{kRequestA, kAnswerA}, {"15", kAnswerA}, {kRequestB, kAnswerBadBcc}},
                  {3, 2, 1, 0},
                  {"line 7: expected 04 81 84 85 05 (read request: instrument 01, parameter 4, "
                   "BCC 85 ok), received 15 (NAK); the last answer sent again (line 3)"}},
        MatchCase{"nak_recorded_later_in_the_exchange",
                  kDriverTrace,
                  {{kRequestC, ""}, {"15", "04"}},
                  {2, 1, 1, 0},
                  {"line 3: expected 04 81 80 83 82 05"}},
        MatchCase{"ack_not_recorded_gets_nothing",
                  kDriverTrace,
                  {{kRequestA, kAnswerA}, {"06", ""}, {kRequestB, kAnswerBadBcc}},
                  {3, 2, 1, 1},
                  {"line 7: expected 04 81 84 85 05 (read request: instrument 01, parameter 4, "
                   "BCC 85 ok), received 06 (ACK); not recorded here: no answer"}},
        MatchCase{"more_requests_than_recorded_are_served_from_the_start",
                  kDriverTrace,
                  {{kRequestA, kAnswerA},
                   {kRequestB, kAnswerBadBcc},
                   {"15", kAnswerB},
                   {kRequestC, ""},
                   {"15", "04"},
                   {kRequestB, kAnswerBadBcc},
                   {"15", kAnswerB}},
                  {7, 6, 1, 0},
                  {"after line 12: the recording has ended, received 04 81 84 85 05 (read "
                   "request: instrument 01, parameter 4, BCC 85 ok); the recording is used up: "
                   "answered as recorded (line 7)"}},
        MatchCase{"truncated_trace_sends_the_part_recorded",
                  kTruncatedTrace,
                  {{kRequestA, "02 80 84 81"}, {kRequestA, "02 80 84 81"}},
                  {2, 1, 1, 0},
                  {"after line 1: the recording has ended"}},
        MatchCase{"stray_byte_is_a_frame_of_its_own",
                  kDriverTrace,
                  {{"81", ""}, {kRequestA, kAnswerA}},
                  {2, 1, 1, 1},
                  {"line 3: expected 04 81 80 83 82 05 (read request: instrument 01, "
                   "parameters 0..2 (3), BCC 82 ok), received 81"}}),
    [](const ::testing::TestParamInfo<MatchCase>& param) { return std::string(param.param.name); });

// The first three bytes are not yet a frame: they get no answer and no delay. The completed frame
// gets kAnswerA with the recorded gap of 0.020 as the delay, and Position becomes 1, the next
// step.
TEST(Replayer, RequestInPiecesIsAnsweredWhenWholeAfterTheRecordedGap) {
  Replayer replayer(Read(kDriverTrace));
  const Output first = replayer.Receive(Bytes("04 81 80"), Seconds(1.0));
  EXPECT_TRUE(first.bytes.empty());
  EXPECT_FALSE(replayer.AnswerDelay());
  const Output rest = replayer.Receive(Bytes("83 82 05"), Seconds(1.001));
  EXPECT_EQ(wire::Hex(rest.bytes), kAnswerA);
  ASSERT_TRUE(replayer.AnswerDelay());
  EXPECT_NEAR(replayer.AnswerDelay()->count(), 0.020, 1e-6);
  EXPECT_EQ(replayer.Position(), 1U);
}

// One chunk holding B and then a NAK is cut into two frames. B departs, because A was expected,
// and is answered by its own step. The NAK then matches the step after B: 2 frames, 1 matched, 1
// departure.
TEST(Replayer, FramesInOneChunkAreTakenInTurn) {
  Replayer replayer(Read(kDriverTrace));
  const Output out = replayer.Receive(Bytes(std::string(kRequestB) + " 15"), Seconds(1.0));
  // B is a departure (A was expected), the NAK after it is as recorded.
  EXPECT_EQ(wire::Hex(out.bytes), std::string(kAnswerBadBcc) + " " + kAnswerB);
  EXPECT_EQ(replayer.GetCounters(), (ReplayCounters{2, 1, 1, 0}));
}

// A write frame is whole at ten bytes, so it is answered at once, with the 06 recorded after it.
TEST(Replayer, WriteFrameIsWholeAtTenBytes) {
  const std::string write = wire::Hex(wire::WriteFrame(1, {5, 300, 1}));
  Replayer replayer(Read("1.0 h1 tx " + write + "\n1.02 h1 rx 06\n"));
  EXPECT_EQ(wire::Hex(replayer.Receive(Bytes(write), Seconds(1.0)).bytes), "06");
}

}  // namespace
}  // namespace mokta::sim
