// The exit code of an exception that reaches the tool's main.
#include "core/exit_codes.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mokta {

// Walks every number a shell can see, 0 to 255, and skips those with no meaning, so the table
// lists the codes in ascending order, 130 after 9.
std::string ExitCodeTable() {
  std::string table;
  for (int code = 0; code < kExitCodeLimit; ++code) {
    const std::string_view meaning = ExitCodeMeaning(code);
    if (meaning.empty()) {
      continue;
    }
    std::string number = std::to_string(code);
    // Pads the number with blanks to at least five characters and at least one blank: "2" becomes
    // "2    " and "130" becomes "130  ", so every meaning starts in the same column.
    number.resize(std::max<std::size_t>(number.size() + 1, 5), ' ');
    table.append("  ").append(number).append(meaning).append("\n");
  }
  return table;
}

ExitCode ExitCodeFor(const std::exception& error) {
  // A path the file system refused counts as a usage error; every other exception is the tool's
  // own failure.
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr) {
    return kExitUsage;
  }
  return kExitInternal;
}

}  // namespace mokta
