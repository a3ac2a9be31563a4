// What an exception that ends the tool exits with: the code of its cause,
// never the driver's.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/exit_codes.h"

namespace mokta {
namespace {

// One case: a label that SCOPED_TRACE shows when the case fails, a function that must throw, and
// the code ExitCodeFor must return for what it throws.
struct ThrownCase {
  std::string what;
  std::function<void()> raise;
  ExitCode code;
};

TEST(ExitCodeFor, EachEndingExceptionGetsItsCausesCode) {
  // The first case relies on std::filesystem::absolute throwing for an empty path; if it returned,
  // ADD_FAILURE would report that nothing was thrown.
  const std::vector<ThrownCase> cases = {
      {"a path the file system refused",
       [] { (void)std::filesystem::absolute(std::filesystem::path("")); }, kExitUsage},
      {"a file system error of its own",
       [] {
         throw std::filesystem::filesystem_error(
             "cannot read", std::make_error_code(std::errc::permission_denied));
       },
       kExitUsage},
      {"no memory", [] { throw std::bad_alloc(); }, kExitInternal},
      {"no thread",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       kExitInternal},
      {"a broken assumption", [] { throw std::logic_error("unexpected"); }, kExitInternal},
  };
  for (const ThrownCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.raise();
      // Reached only when raise returns; the failure is recorded and the loop goes on to the next
      // case.
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception& error) {
      EXPECT_EQ(ExitCodeFor(error), c.code);
      // Besides its own code, no cause may map to kExitDriver.
      EXPECT_NE(ExitCodeFor(error), kExitDriver);
    }
  }
}

}  // namespace
}  // namespace mokta
