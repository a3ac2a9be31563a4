// Fuzzes the wire-trace reader of mokta decode --trace: the input is a trace
// file, the driver's format, the simulator's or a mix. The reader must accept
// it or name the line that it refuses; the frames it finds must be in the
// order of their lines, each with bytes, a direction, a time and a line in
// the file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mokta/trace_frames.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::istringstream in(text);
  std::vector<mokta::TracedFrame> frames;
  int badLine = 0;
  std::string problem;
  if (!mokta::ReadTraceFrames(in, frames, &badLine, &problem)) {
    Require(badLine >= 1 && badLine <= lines && !problem.empty());
    return 0;
  }
  int previous = 0;
  for (const mokta::TracedFrame& frame : frames) {
    Require(!frame.bytes.empty());
    Require(frame.direction == "rx" || frame.direction == "tx");
    Require(frame.line >= 1 && frame.line <= lines && frame.line >= previous);
    Require(frame.seconds >= 0);
    previous = frame.line;
  }
  return 0;
}
