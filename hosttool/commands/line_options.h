// The port settings that read, write, poll and scan take on the command
// line, checked as the host's line record can carry them; the options
// several commands share, each declared here once; and the --X and --no-X
// switches of poll and demo.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "core/channel.h"

namespace mokta {

// Adds the PORT argument of read, write and scan, required, bound to
// line.port. Added before the command's other arguments, it is the first.
void AddPortArgument(CLI::App& command, LineOptions& line);

// Adds --baud, --data-bits, --parity, --stop-bits, --timeout and --channel
// to a command, bound to line.
void AddLineOptions(CLI::App& command, LineOptions& line);

// Adds -q,--quiet of read and poll: the values alone, what a line holds as
// perLine says ("a line per gate (a block's values on one)"), no
// statistics, failures on standard error. Whether it fits the output asked
// for is QuietFits' (commands.h) to say.
void AddQuietFlag(CLI::App& command, bool& quiet, const std::string& perLine);

// A switch given as --NAME or --no-NAME, never both (the parser refuses the
// pair), and unset when neither is given.
class OnOffSwitch {
 public:
  OnOffSwitch(CLI::App& command, const std::string& name, const std::string& onHelp,
              const std::string& offHelp);
  // true for --NAME, false for --no-NAME, nothing when neither was given.
  [[nodiscard]] std::optional<bool> Value() const;

 private:
  CLI::Option* on_;
  CLI::Option* off_;
};

}  // namespace mokta
