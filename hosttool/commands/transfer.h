// What read, write and poll share: a transaction counted into the
// statistics, the statistics printed, a word in hexadecimal, and whether
// -q fits the output asked for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/channel.h"
#include "core/output.h"
#include "core/stats.h"
#include "core/wire_trace.h"

namespace mokta {

// "0x01F4".
std::string HexWord(uint16_t value);

// Prints what of counters and frames a table's end shows.
void PrintSummary(const char* what, const Counters& counters, WireTrace* trace,
                  const WireFigures& frames, std::FILE* out);

// Counts a transaction and its figures; returns what the wire trace showed
// of it (nothing measured without a trace, or for the pseudo-gate). frames
// adds up the counts of every transaction.
WireFigures Count(const Gate& gate, const Outcome& outcome, const HostChannel& channel,
                  WireTrace* trace, Counters& counters, WireFigures& frames);

}  // namespace mokta
