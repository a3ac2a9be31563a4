// The ranges the tool takes for line settings and poll timing: one place for
// the command line, its help and the poll configuration file.
#pragma once

namespace mokta {

// The host's line record holds the baud rate in 16 bits.
constexpr long long kMinBaudRate = 50;
constexpr long long kMaxBaudRate = 65535;
// The reply time-out per byte; the driver gets it in units of 10 ms.
constexpr int kMinTimeoutMs = 10;
constexpr int kMaxTimeoutMs = 600000;
// A poll's interval from round to round, and its number of rounds.
constexpr int kMaxIntervalMs = 3600000;
constexpr long kMaxRounds = 1000000000;

}  // namespace mokta
