// Fuzzes the simulator's replay of a recorded line: the input is a wire
// trace, the driver's or the simulator's, read into a script as mokta-sim
// --replay reads its file. The reader must accept it or refuse it with a
// TraceError naming a line of it (or the one after the last), and nothing
// else may escape. An accepted script is served to a master that sends the
// recording's own frames and then read requests, a write, ACK, NAK and stray
// bytes, cut into pieces by the input: every answer must be frames the
// instruments sent in the recording, and the counters must add up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "mokta/sim/replay.h"
#include "mokta/wire.h"

namespace {

namespace sim = mokta::sim;
namespace wire = mokta::wire;

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

using Bytes = std::vector<uint8_t>;

// What a master may send beside the recording's frames.
const std::vector<Bytes>& Frames() {
  static const std::vector<Bytes> frames = [] {
    std::vector<Bytes> made;
    made.push_back(wire::ReadRequest(0x01, 5, 1));
    made.push_back(wire::ReadRequest(0x02, 0, 12));
    made.push_back({wire::kAck});
    made.push_back({wire::kNak});
    made.push_back(wire::WriteFrame(0x01, wire::Element{3, 1234, wire::FormatFieldOf(1)}));
    made.push_back({wire::kEot});
    made.push_back({0x05, 0x7F});
    return made;
  }();
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::istringstream in(text);
  std::vector<sim::ReplayStep> steps;
  try {
    steps = sim::ReadReplayScript(in);
  } catch (const sim::TraceError& error) {
    Require(error.Line() >= 1 && error.Line() <= lines + 1 && !error.Problem().empty());
    return 0;
  }
  Require(!steps.empty());
  std::set<Bytes> recorded;  // the instruments' frames in the recording
  int previous = 0;
  for (const sim::ReplayStep& step : steps) {
    Require(!step.request.empty());
    Require(step.line >= previous && step.line <= lines);
    Require(step.gap.count() >= 0.0);
    previous = step.line;
    Bytes joined;
    for (const Bytes& frame : step.answerFrames) {
      Require(!frame.empty());
      joined.insert(joined.end(), frame.begin(), frame.end());
      recorded.insert(frame);
    }
    Require(joined == step.answer);
  }

  // The master's bytes: the recording's frames, then the others, twice over.
  Bytes sent;
  for (const sim::ReplayStep& step : steps) {
    sent.insert(sent.end(), step.request.begin(), step.request.end());
  }
  for (int round = 0; round < 2; ++round) {
    for (const Bytes& frame : Frames()) {
      sent.insert(sent.end(), frame.begin(), frame.end());
    }
  }

  sim::Replayer replayer(std::move(steps));
  uint64_t reports = 0;
  std::size_t at = 0;
  std::size_t cut = 0;
  sim::Seconds now{};
  while (at < sent.size()) {
    // Pieces from one byte to a dozen, their lengths from the input.
    const std::size_t length = std::min<std::size_t>(
        size == 0 ? sent.size() : 1 + data[cut++ % size] % 12, sent.size() - at);
    now += sim::Seconds(0.01);
    const sim::Output out = replayer.Receive(std::span(sent).subspan(at, length), now);
    at += length;
    Bytes answered;
    for (const sim::TraceEvent& event : out.events) {
      if (event.direction == sim::Direction::Rx) {
        Require(!event.bytes.empty());
        reports += event.note.empty() ? 0 : 1;
        continue;
      }
      Require(event.bytes.empty() || recorded.contains(event.bytes));
      answered.insert(answered.end(), event.bytes.begin(), event.bytes.end());
    }
    Require(answered == out.bytes);
    if (const auto delay = replayer.AnswerDelay()) {
      Require(!out.bytes.empty() && delay->count() >= 0.0);
    }
    Require(replayer.Position() <= replayer.Steps().size());
  }
  const sim::ReplayCounters counters = replayer.GetCounters();
  Require(counters.frames == counters.asRecorded + counters.departures);
  Require(counters.unanswered <= counters.departures);
  Require(counters.departures == reports);
  return 0;
}
