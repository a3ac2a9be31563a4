// A drop-in for GoogleTest's MatchesRegex that reads patterns the same way on
// every platform. GoogleTest's own uses POSIX regular expressions on Linux
// but a small subset without bracket expressions on Windows; this one uses
// std::regex (ECMAScript), where the patterns the tests use mean the same as
// in POSIX.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace lorvant::testing {

// Matches a string (std::string or const char*) that the pattern matches as a
// whole.
MATCHER_P(MatchesRegex, pattern, "matches regular expression \"" + std::string(pattern) + "\"") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace lorvant::testing
