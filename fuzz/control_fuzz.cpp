// Fuzzes the simulator's control channel: the input is what a person or a
// script types on it, one command a line, carried out on an engine of the
// built-in plant. Between commands the engine serves a master's frame or two
// (read requests, a write, ACK, NAK), so that what the commands change (an
// instrument off the line, aims, faults, jitter) is taken on the serving path.
//
// Every line must get one answer line, "ok ..." or "error: line N: ...", N
// its number, none for a blank line or a comment, and with a reason after
// "error: line N: "; quit only calls back. A dump to a path with a '/' is
// not carried out; the others are written in a folder of the input's own,
// made at its first dump and removed after it.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mokta/sim/control.h"
#include "mokta/sim/engine.h"
#include "mokta/sim/plant.h"
#include "mokta/wire.h"

namespace {

namespace sim = mokta::sim;
namespace wire = mokta::wire;

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr std::string_view kBlanks = " \t\r";

std::string_view FirstWord(std::string_view line) {
  const std::size_t at = line.find_first_not_of(kBlanks);
  if (at == std::string_view::npos) {
    return {};
  }
  line.remove_prefix(at);
  return line.substr(0, line.find_first_of(kBlanks));
}

// What a master sends between commands: a single read, a block read and its
// ACK, a NAK, a write to another instrument, a read of one not in the plant.
const std::vector<std::vector<uint8_t>>& Frames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> made;
    made.push_back(wire::ReadRequest(0x01, 5, 1));
    made.push_back(wire::ReadRequest(0x02, 0, 12));
    made.push_back({wire::kAck});
    made.push_back({wire::kNak});
    made.push_back(wire::WriteFrame(0x02, wire::Element{3, 1234, wire::FormatFieldOf(1)}));
    made.push_back(wire::ReadRequest(0x01, 1, 3));
    made.push_back(wire::ReadRequest(0x30, 2, 1));
    return made;
  }();
  return frames;
}

void Serve(sim::Engine& engine, std::size_t which, sim::Seconds& now) {
  const std::vector<uint8_t>& frame = Frames()[which % Frames().size()];
  now += sim::Seconds(0.05);
  const sim::Output out = engine.Receive(frame, now);
  std::vector<uint8_t> sent;
  for (const sim::TraceEvent& event : out.events) {
    if (event.direction == sim::Direction::Tx) {
      sent.insert(sent.end(), event.bytes.begin(), event.bytes.end());
    }
  }
  Require(sent == out.bytes);
}

// A folder of the input's own for its dumps, made at its first dump.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&&) = delete;
  Folder& operator=(Folder&&) = delete;
  ~Folder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }

  const std::filesystem::path& Path() {
    if (path_.empty()) {
      std::array<char, 32> name{"/tmp/control_fuzz.XXXXXX"};
      Require(::mkdtemp(name.data()) != nullptr);
      path_ = name.data();
    }
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sim::Plant kPlant = sim::DefaultPlant();
  sim::Engine engine(kPlant);
  bool quit = false;
  sim::Seconds now{};
  sim::Control control(
      engine, [&quit] { quit = true; }, [&now] { return now; });

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Folder folder;
  int lineNumber = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    const std::string_view verb = FirstWord(line);
    // A dump's name is taken in the input's folder; the fuzzer's own files
    // (a crash's input) go where it was started.
    std::optional<std::filesystem::path> started;
    if (verb == "dump") {
      if (line.find('/') != std::string_view::npos) {
        continue;  // only into the input's folder
      }
      started = std::filesystem::current_path();
      std::filesystem::current_path(folder.Path());
    }
    quit = false;
    const std::optional<std::string> answer = control.Execute(line, lineNumber);
    if (started) {
      std::filesystem::current_path(*started);
    }
    const bool silent = verb.empty() || verb.starts_with('#');
    Require(answer.has_value() != silent);
    if (answer) {
      const std::string error = "error: line " + std::to_string(lineNumber) + ": ";
      Require(answer->starts_with("ok") ||
              (answer->starts_with(error) && answer->size() > error.size()));
      Require(answer->find('\n') == std::string::npos);
      Require(quit == (*answer == "ok quitting"));
    }
    // One frame, or two for a line with an odd number of bytes.
    Serve(engine, line.size() + static_cast<std::size_t>(lineNumber), now);
    if (line.size() % 2 == 1) {
      Serve(engine, line.size() / 2, now);
    }
  }
  return 0;
}
