// The port settings that read, write, poll and scan take on the command
// line, checked as the host's line record can carry them.
#pragma once

#include <CLI/CLI.hpp>

#include "core/channel.h"

namespace mokta {

// Adds --baud, --data-bits, --parity, --stop-bits, --timeout and --channel
// to a command, bound to line.
void AddLineOptions(CLI::App& command, LineOptions& line);

}  // namespace mokta
