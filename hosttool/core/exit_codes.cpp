// The exit code of an exception that reaches the tool's main.
#include "core/exit_codes.h"

#include <filesystem>

namespace mokta {

ExitCode ExitCodeFor(const std::exception& error) {
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr) {
    return kExitUsage;
  }
  return kExitInternal;
}

}  // namespace mokta
