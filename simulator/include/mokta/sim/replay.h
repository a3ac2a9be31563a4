// A recorded line played back: the instruments' side of a wire trace (the
// driver's, from mokta --trace, or the simulator's own --trace-file) served
// to a live master. Each frame the master sends is matched against the
// frames it sent in the recording, and answered with the bytes the
// instruments sent after it there, after the same gap.
//
//   std::ifstream file("poll.trace");
//   mokta::sim::Replayer replayer(mokta::sim::ReadReplayScript(file),
//                                 [](const std::string& line) { std::cerr << line << '\n'; });
//   simulator.Serve(&replayer);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "mokta/sim/engine.h"
#include "mokta/sim/simulator.h"

namespace mokta::sim {

// One frame of the master in the recording and what the line carried back
// before its next frame.
struct ReplayStep {
  std::vector<uint8_t> request;  // the master's frame
  int line = 0;                  // its line in the trace, from 1
  // The instruments' bytes after it, as recorded (empty: silence), and the
  // frames they cut into, for the simulator's own trace.
  std::vector<uint8_t> answer;
  std::vector<std::vector<uint8_t>> answerFrames;
  // From the request to the first byte of the answer, as recorded.
  Seconds gap{};
};

// A trace that cannot be replayed: the line (from 1; the line after the
// last for a problem of the whole file; 0 for a file that cannot be read)
// and why.
class TraceError : public std::runtime_error {
 public:
  // The text is "line N: problem".
  TraceError(int line, const std::string& problem)
      : std::runtime_error("line " + std::to_string(line) + ": " + problem),
        line_(line),
        problem_(problem) {}
  // The text is given whole.
  enum WholeText { Whole };
  TraceError(int line, const std::string& text, WholeText /*whole*/)
      : std::runtime_error(text), line_(line), problem_(text) {}

  int Line() const { return line_; }
  const std::string& Problem() const { return problem_; }

 private:
  int line_;
  std::string problem_;
};

// The steps of a trace, in its order. A line that is neither blank, a
// comment nor an event of either trace is refused, and so is a trace with
// no frame of the master, one that mixes the driver's trace and the
// simulator's, and one with a frame of a port while another port is open
// (two lines at once; a port closed and opened again, under any handle, is
// still one line). Instrument bytes before the master's first frame answer
// nothing and are left out. Throws TraceError.
std::vector<ReplayStep> ReadReplayScript(std::istream& in);
// The same from a file; the TraceError's text then starts with "FILE:LINE: ".
std::vector<ReplayStep> LoadReplayScript(const std::filesystem::path& path);

struct ReplayCounters {
  uint64_t frames = 0;      // frames received from the master
  uint64_t asRecorded = 0;  // ... that were the next one of the recording
  uint64_t departures = 0;  // ... that were not (each reported)
  uint64_t unanswered = 0;  // departures that got no answer: never recorded

  friend bool operator==(const ReplayCounters&, const ReplayCounters&) = default;
};

// Serves the recording. From one thread (the simulator's).
//
// The master's frame is taken as the recording's next one when it is the
// same bytes. When it is not, the departure is reported (one line: the
// trace's line of the frame expected, the bytes expected and received, and
// what is done), and:
//   - a read request or a write frame recorded later in the trace, or else
//     earlier, is answered as recorded there, and the replay goes on after it;
//   - an ACK or NAK recorded later in the same exchange (before the master's
//     next request) is answered as recorded there; otherwise a NAK gets the
//     last answer again, as an instrument repeats a block, and an ACK nothing;
//   - a frame never recorded gets no answer: the master sees silence (and a
//     NAK after it gets none either).
// Once the recording is used up, a request is looked for from its start, and
// the replay goes on after the step found. Frames are cut as the master
// sends them: EOT, ACK and NAK start a frame, a read request ends with ENQ, a
// write frame is ten bytes, and any other byte outside a frame stands alone.
class Replayer : public LineServer {
 public:
  using Report = std::function<void(const std::string&)>;

  explicit Replayer(std::vector<ReplayStep> steps, Report report = {});

  Output Receive(std::span<const uint8_t> bytes, Seconds now) override;
  // The recorded gap of the last answer given; nullopt when none was.
  std::optional<Seconds> AnswerDelay() const override { return delay_; }

  ReplayCounters GetCounters() const { return counters_; }
  // The step the master's next frame should match (Steps().size() at the end).
  std::size_t Position() const { return next_; }
  const std::vector<ReplayStep>& Steps() const { return steps_; }

 private:
  void TakeFrame(std::vector<uint8_t> frame, Output& out);
  void Answer(std::size_t at, Output& out);
  // Reports a departure and notes it on the frame's trace event.
  void Depart(const std::vector<uint8_t>& frame, const std::string& action, Output& out);
  std::optional<std::size_t> FindForward(const std::vector<uint8_t>& frame, std::size_t from,
                                         std::size_t to) const;
  // Whether the frame begun in pending_ is whole (or must be cut as it is).
  bool FrameComplete() const;

  std::vector<ReplayStep> steps_;
  Report report_;
  std::size_t next_ = 0;
  std::optional<std::size_t> last_;  // the step last answered
  std::vector<uint8_t> pending_;     // a frame of the master being received
  std::optional<Seconds> delay_;
  Seconds now_{};  // the time of the bytes being taken
  ReplayCounters counters_;
};

}  // namespace mokta::sim
