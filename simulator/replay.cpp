// A recorded line played back: the trace cut into the master's frames and
// the answers after them, and the master's frames matched against them.
#include "mokta/sim/replay.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ios>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mokta/input_file.h"
#include "mokta/trace_frames.h"
#include "mokta/wire.h"

namespace mokta::sim {
namespace {

// A frame of the master: the driver's trace writes what the driver sent as
// tx; the simulator's writes what it received as rx.
bool FromMaster(const TracedFrame& frame) {
  return frame.port.empty() ? frame.direction == "rx" : frame.direction == "tx";
}

std::string Shown(const std::vector<uint8_t>& frame) {
  return wire::Hex(frame) + " (" + wire::Describe(frame).text + ")";
}

// A port of the driver's trace opened or closed: "SECONDS hN open ...".
struct PortEvent {
  int line = 0;
  std::string port;
  bool open = false;
};

std::vector<PortEvent> PortEvents(const std::string& text) {
  std::vector<PortEvent> events;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    std::string time;
    std::string port;
    std::string event;
    if (words >> time >> port >> event && port.starts_with('h') &&
        (event == "open" || event == "close")) {
      events.push_back(PortEvent{number, port, event == "open"});
    }
  }
  return events;
}

bool IsAnswerRequest(const std::vector<uint8_t>& frame) {
  return frame.size() == 1 && (frame[0] == wire::kAck || frame[0] == wire::kNak);
}

}  // namespace

std::vector<ReplayStep> ReadReplayScript(std::istream& in) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) +
                    (text.empty() || text.back() == '\n' ? 0 : 1);
  std::istringstream stream(text);
  std::vector<TracedFrame> frames;
  int badLine = 0;
  std::string problem;
  if (!ReadTraceFrames(stream, frames, &badLine, &problem)) {
    throw TraceError(badLine, problem);
  }

  const std::vector<PortEvent> portEvents = PortEvents(text);
  auto nextEvent = portEvents.begin();
  std::set<std::string> open;  // ports opened in the trace and not yet closed
  std::vector<ReplayStep> steps;
  const TracedFrame* previous = nullptr;
  double requestTime = 0;
  for (TracedFrame& frame : frames) {
    if (previous != nullptr && previous->port.empty() != frame.port.empty()) {
      throw TraceError(frame.line,
                       "the driver's trace and the simulator's mixed in one file: a replay takes "
                       "one recording of one line");
    }
    previous = &frame;
    for (; nextEvent != portEvents.end() && nextEvent->line < frame.line; ++nextEvent) {
      if (nextEvent->open) {
        open.insert(nextEvent->port);
      } else {
        open.erase(nextEvent->port);
      }
    }
    const auto other = std::find_if(open.begin(), open.end(),
                                    [&](const std::string& port) { return port != frame.port; });
    if (other != open.end()) {
      throw TraceError(frame.line, "a frame of port " + frame.port + " while port " + *other +
                                       " is open: the trace holds two lines at once, and a "
                                       "replay serves one");
    }
    if (FromMaster(frame)) {
      ReplayStep step;
      step.request = std::move(frame.bytes);
      step.line = frame.line;
      steps.push_back(std::move(step));
      requestTime = frame.seconds;
      continue;
    }
    if (steps.empty()) {
      continue;  // the end of an answer to something before the recording began
    }
    ReplayStep& step = steps.back();
    if (step.answer.empty()) {
      step.gap = Seconds(std::max(frame.seconds - requestTime, 0.0));
    }
    step.answer.insert(step.answer.end(), frame.bytes.begin(), frame.bytes.end());
    step.answerFrames.push_back(std::move(frame.bytes));
  }
  if (steps.empty()) {
    throw TraceError(lines + 1, "no frame of the master in the trace: nothing to replay");
  }
  return steps;
}

std::vector<ReplayStep> LoadReplayScript(const std::filesystem::path& path) {
  // A folder opens as a stream, and fails only when read.
  const std::string unusable = InputFileProblem(path, "trace file");
  if (!unusable.empty()) {
    throw TraceError(0, unusable, TraceError::Whole);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw TraceError(0,
                     path.string() + ": the trace file cannot be read: " +
                         std::generic_category().message(errno),
                     TraceError::Whole);
  }
  try {
    return ReadReplayScript(file);
  } catch (const TraceError& error) {
    throw TraceError(error.Line(),
                     path.string() + ":" + std::to_string(error.Line()) + ": " + error.Problem(),
                     TraceError::Whole);
  } catch (const std::ios_base::failure& error) {
    throw TraceError(0, path.string() + ": the trace file cannot be read: " + error.what(),
                     TraceError::Whole);
  }
}

Replayer::Replayer(std::vector<ReplayStep> steps, Report report)
    : steps_(std::move(steps)), report_(std::move(report)) {}

Output Replayer::Receive(std::span<const uint8_t> bytes, Seconds now) {
  Output out;
  delay_.reset();
  now_ = now;
  for (const uint8_t byte : bytes) {
    // EOT, ACK and NAK begin a frame of their own: whatever came before them
    // and is not whole yet is taken as it is.
    const bool starts = byte == wire::kEot || byte == wire::kAck || byte == wire::kNak;
    if (!pending_.empty() && starts) {
      TakeFrame(std::exchange(pending_, {}), out);
    }
    pending_.push_back(byte);
    if (FrameComplete()) {
      TakeFrame(std::exchange(pending_, {}), out);
    }
  }
  // An EOT alone may be the start of a request or the whole frame: it is the
  // whole frame when that is what the recording expects.
  if (pending_.size() == 1 && pending_[0] == wire::kEot && next_ < steps_.size() &&
      steps_[next_].request == pending_) {
    TakeFrame(std::exchange(pending_, {}), out);
  }
  return out;
}

bool Replayer::FrameComplete() const {
  if (pending_.empty()) {
    return false;
  }
  if (pending_[0] != wire::kEot) {
    return true;  // a control character, or a stray byte: a frame of its own
  }
  if (pending_.size() >= 4 && pending_[3] == wire::kStx) {
    return pending_.size() >= wire::kWriteFrameSize;
  }
  // A read request ends with ENQ; one that runs on is cut at the length of
  // the longest frame.
  return (pending_.size() > 1 && pending_.back() == wire::kEnq) ||
         pending_.size() >= wire::kWriteFrameSize;
}

std::optional<std::size_t> Replayer::FindForward(const std::vector<uint8_t>& frame,
                                                 std::size_t from, std::size_t to) const {
  for (std::size_t i = from; i < to && i < steps_.size(); ++i) {
    if (steps_[i].request == frame) {
      return i;
    }
  }
  return std::nullopt;
}

void Replayer::TakeFrame(std::vector<uint8_t> frame, Output& out) {
  ++counters_.frames;
  if (frame[0] == wire::kEot) {
    out.newFrame = true;
  }
  out.events.push_back(TraceEvent{now_, Direction::Rx, frame, ""});
  if (next_ < steps_.size() && steps_[next_].request == frame) {
    ++counters_.asRecorded;
    Answer(next_++, out);
    return;
  }

  ++counters_.departures;
  const auto serve = [&](std::size_t at, const std::string& how) {
    Depart(frame, how + " (line " + std::to_string(steps_[at].line) + ")", out);
    Answer(at, out);
    next_ = at + 1;
  };
  if (IsAnswerRequest(frame)) {
    // Looked for in this exchange only: a NAK or ACK elsewhere answers
    // another request.
    std::size_t end = next_;
    while (end < steps_.size() && steps_[end].request[0] != wire::kEot) {
      ++end;
    }
    if (const auto at = FindForward(frame, next_, end)) {
      serve(*at, "answered as recorded later in this exchange");
      return;
    }
    if (frame[0] == wire::kNak && last_) {
      const std::size_t again = *last_;
      Depart(frame, "the last answer sent again (line " + std::to_string(steps_[again].line) + ")",
             out);
      Answer(again, out);
      return;
    }
  } else if (const auto later = FindForward(frame, next_, steps_.size())) {
    const std::size_t skipped = *later - next_;
    serve(*later, "answered as recorded later, " + std::to_string(skipped) + " frame" +
                      (skipped == 1 ? "" : "s") + " of the recording skipped");
    return;
  } else if (const auto earlier = FindForward(frame, 0, next_)) {
    serve(*earlier, next_ == steps_.size() ? "the recording is used up: answered as recorded"
                                           : "answered as recorded earlier");
    return;
  }
  ++counters_.unanswered;
  last_.reset();  // a NAK now asks again for an answer that never came
  Depart(frame, "not recorded here: no answer", out);
}

void Replayer::Answer(std::size_t at, Output& out) {
  const ReplayStep& step = steps_[at];
  last_ = at;
  if (step.answer.empty()) {
    out.events.push_back(TraceEvent{now_, Direction::Tx, {}, "silence, as recorded"});
    return;
  }
  delay_ = step.gap;
  out.bytes.insert(out.bytes.end(), step.answer.begin(), step.answer.end());
  for (const std::vector<uint8_t>& frame : step.answerFrames) {
    out.events.push_back(TraceEvent{now_, Direction::Tx, frame, ""});
  }
}

void Replayer::Depart(const std::vector<uint8_t>& frame, const std::string& action, Output& out) {
  const std::string where =
      next_ < steps_.size()
          ? "line " + std::to_string(steps_[next_].line) + ": expected " +
                Shown(steps_[next_].request)
          : "after line " + std::to_string(steps_.back().line) + ": the recording has ended";
  const std::string text = "replay: " + where + ", received " + Shown(frame) + "; " + action;
  out.events.back().note = "departure: " + action;
  if (report_) {
    report_(text);
  }
}

}  // namespace mokta::sim
