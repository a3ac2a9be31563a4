// Rewrites of the command-line parser's messages, which name its own
// workings ("Check xml value in {csv->1,...} FAILED").
#include "commands/usage_errors.h"

#include <regex>

namespace mokta {
namespace {

// Commas go between items and " or " before the last, e.g. {"a","b","c"} gives "a, b or c"; one
// item stands alone, and no items give an empty string.
std::string JoinedChoices(const std::vector<std::string>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  }
  return text;
}

// "{csv->1,json->2,table->0}" as "csv, json or table".
std::string ChoiceNames(const std::string& set) {
  std::vector<std::string> names;
  // Each match is the text before "->", up to the next comma or closing brace. For
  // "{csv->1,json->2,table->0}" the matches are csv, json and table; the opening brace is left out
  // by the character class.
  static const std::regex kName(R"(([^{},]+)->[^,}]*)");
  for (auto it = std::sregex_iterator(set.begin(), set.end(), kName); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1].str());
  }
  return JoinedChoices(names);
}

}  // namespace

std::string PlainUsageError(const std::string& parserText, const std::vector<std::string>& commands,
                            const std::vector<std::string>& unparsed) {
  // This is an exact match. The first unparsed word is the one the parser could not take as a
  // command.
  if (parserText == "A subcommand is required") {
    if (!unparsed.empty()) {
      return "'" + unparsed.front() + "' is no command: the commands are " +
             JoinedChoices(commands);
    }
    return "a command is required: " + JoinedChoices(commands);
  }
  // A trailing " OR {...}" set is matched but never listed. "--format: Check xml value in
  // {csv->1,json->2} FAILED" becomes "--format: 'xml' is not csv or json".
  static const std::regex kChoice(
      R"(^(\S+): Check (.*) value in (\{[^}]*\})( OR \{.*\})? FAILED$)");
  static const std::regex kRange(R"(^(\S+): Value (.*) not in range (\S+) to (\S+)$)");
  static const std::regex kConvert(R"(^Could not convert: (\S+) = (.*)$)");
  static const std::regex kExtra(R"(^The following arguments? (?:was|were) not expected: (.*)$)");
  std::smatch match;
  if (std::regex_match(parserText, match, kChoice)) {
    return match[1].str() + ": '" + match[2].str() + "' is not " + ChoiceNames(match[3].str());
  }
  if (std::regex_match(parserText, match, kRange)) {
    return match[1].str() + ": '" + match[2].str() + "' is not a whole number from " +
           match[3].str() + " to " + match[4].str();
  }
  if (std::regex_match(parserText, match, kConvert)) {
    return match[1].str() + ": '" + match[2].str() + "' is not a number";
  }
  if (std::regex_match(parserText, match, kExtra)) {
    return "unexpected " + match[1].str() +
           ": no such option or argument here (COMMAND --help "
           "lists them)";
  }
  // Text that no pattern fits is returned as the parser wrote it.
  return parserText;
}

}  // namespace mokta
