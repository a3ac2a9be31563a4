// The port settings that read, write, poll and scan take on the command
// line, checked as the host's line record can carry them; and the --X and
// --no-X switches of poll and demo.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "core/channel.h"

namespace mokta {

// Adds --baud, --data-bits, --parity, --stop-bits, --timeout and --channel
// to a command, bound to line.
void AddLineOptions(CLI::App& command, LineOptions& line);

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
