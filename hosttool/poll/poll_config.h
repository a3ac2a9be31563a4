// What a poll reads: its channels, each a port with its line settings and
// gates, the interval and the number of rounds; from the command line or a
// configuration file.
#pragma once

#include <string>
#include <vector>

#include "core/channel.h"

namespace mokta {

// What the gateway makes of a gate: the last level of its topic, and
// whether a client may write it. A poll has no use for either.
struct GateTopic {
  std::string name;  // the gate as written, unless the file names it
  bool writable = false;
};

struct PollChannel {
  LineOptions line;
  std::vector<std::string> gates;  // "ADDRESS" or "ADDRESS:N"
  // Where each gate came from, "FILE:LINE: ", for messages; empty for the
  // command line.
  std::vector<std::string> gateOrigins;
  // Each gate's topic, from a gate given as a table ({ gate = "01001",
  // name = "setpoint", writable = true }); one per gate from a file, none
  // from the command line.
  std::vector<GateTopic> topics;
};

struct PollConfig {
  std::vector<PollChannel> channels;
  int intervalMs = 1000;
  long rounds = 0;  // 0: until stopped
  // Read neighbouring gates together (the read plan); false: gate by gate.
  bool plan = true;
};

// Reads a poll configuration file into config. False and a message naming
// the file, the line and the problem when it is not usable. The gateway's
// [mqtt] table is left to the gateway, whose file this also is.
bool LoadPollConfig(const std::string& path, PollConfig& config, std::string* problem);

// Whether two port names name the same port: the same COMn (in any case,
// with or without the \\.\ device prefix), or paths to one device (through
// links as well).
bool SamePort(const std::string& first, const std::string& second);

}  // namespace mokta
