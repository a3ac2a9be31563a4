// The command-line parser's complaints in the user's words.
#pragma once

#include <string>
#include <vector>

namespace mokta {

// What the parser said, said plainly: "A subcommand is required" names the
// commands (or the word that is none), a refused choice lists the choices by
// name, a range check says which numbers it takes. Anything else passes as
// it is. No program name in front: the caller adds it.
std::string PlainUsageError(const std::string& parserText, const std::vector<std::string>& commands,
                            const std::vector<std::string>& unparsed);

}  // namespace mokta
