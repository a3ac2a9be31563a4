// Frames out of a wire trace, for mokta decode --trace and mokta-sim
// --replay: the driver's trace (LORVANT_TRACE, mokta --trace: "SECONDS hN
// EVENT BYTES...", the bytes of a reply read one or a few at a time) or the
// simulator's (mokta-sim --trace-file: "SECONDS rx|tx BYTES  meaning"). Bytes
// are joined per port and direction and cut into frames by the wire library;
// each frame keeps the time and the line of its first byte.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace mokta {

struct TracedFrame {
  double seconds = 0;     // the trace's clock, at the frame's first byte
  std::string port;       // "h3" in the driver's trace; "" in the simulator's
  std::string direction;  // "tx" or "rx", as the trace's writer saw it
  std::vector<uint8_t> bytes;
  int line = 0;  // the line of the first byte, from 1
};

// Every frame of the trace, in the order their first bytes stand in it.
// False, with the line (from 1) and the problem, at the first line that is
// neither a comment ("#"), blank, nor an event of either trace.
bool ReadTraceFrames(std::istream& in, std::vector<TracedFrame>& frames, int* badLine,
                     std::string* problem);

}  // namespace mokta
