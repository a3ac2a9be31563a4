// The driver's log lines as the host tool keeps them: each thread sees the
// lines of its own requests, and a thread that logged can end. The lines come
// from the driver itself, loaded as the tool loads it, through a port that
// does not exist.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/driver_loader.h"
#include "core/messages.h"

namespace mokta {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A cold start on a port that is not there, which the driver logs.
std::vector<std::string> LinesOfAFailedStart(const DriverLibrary& driver, const char* port,
                                             int aliasNumber) {
  MessageLog::Clear();
  LineOptions options;
  options.port = port;
  HostChannel channel(driver, options, aliasNumber);
  EXPECT_FALSE(channel.Start());
  return MessageLog::Lines();
}

TEST(MessageLogTest, EachThreadKeepsItsOwnLinesAndThreadsThatLoggedEnd) {
  const DriverLibrary driver(DefaultDriverPath());
  ASSERT_TRUE(driver.Loaded()) << driver.Error();
  const MessageLog log(driver, 0);
  MessageLog::Clear();

  // Threads that log and end, as a poll's channel threads do. A thread's
  // lines must not be freed twice when it ends (the statically linked
  // Windows build freed a thread_local with a destructor after its storage).
  // One thread at a time: the 32-bit build runs under an emulator that does
  // not bear two of wine's threads running at once.
  for (int index = 0; index < 4; ++index) {
    std::vector<std::string> seen;
    std::thread([&driver, &seen, index] {
      seen = LinesOfAFailedStart(driver, "COM98", kFirstPortAlias + index);
      MessageLog::Clear();
      seen.push_back(MessageLog::Last());
    }).join();
    ASSERT_GE(seen.size(), 2U);
    EXPECT_THAT(seen, Contains(HasSubstr("COM port")));
    EXPECT_EQ(seen.back(), "") << "Clear() on the thread empties its own lines";
  }
  // The calling thread saw none of them, and keeps its own.
  EXPECT_THAT(MessageLog::Lines(), IsEmpty());
  EXPECT_THAT(LinesOfAFailedStart(driver, "COM97", kFirstPortAlias),
              Contains(HasSubstr("COM port")));
}

// A hold keeps the lines of its levels for the tool's own text but does not
// show them on standard error; lines of other levels are shown as asked.
// Holds nest, and lines are shown again once they have ended.
TEST(MessageLogTest, AHoldKeepsItsLevelsLinesAndShowsNoneOfThem) {
  const DriverLibrary driver(DefaultDriverPath());
  ASSERT_TRUE(driver.Loaded()) << driver.Error();
  constexpr int kOperator = 32;  // the level of "ColdStart() error opening COM port"
  constexpr int kDetail = 64;
  const MessageLog log(driver, 8 | kOperator | kDetail);
  struct Case {
    const char* what;
    int outer;
    int inner;
    bool shown;
  };
  for (const Case& c : {Case{"no hold", 0, 0, true}, Case{"held", kOperator, 0, false},
                        Case{"another level held", kDetail, 0, true},
                        Case{"held within a hold of another level", kDetail, kOperator, false},
                        Case{"a hold of nothing within one", kOperator, 0, false}}) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    std::vector<std::string> lines;
    {
      const MessageLog::Hold outer(c.outer);
      const MessageLog::Hold inner(c.inner);
      lines = LinesOfAFailedStart(driver, "COM96", kFirstPortAlias);
    }
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(lines, Contains(HasSubstr("error opening COM port")));
    if (c.shown) {
      EXPECT_THAT(shown, HasSubstr("error opening COM port"));
    } else {
      EXPECT_THAT(shown, Not(HasSubstr("error opening COM port")));
    }
  }
  ::testing::internal::CaptureStderr();
  LinesOfAFailedStart(driver, "COM96", kFirstPortAlias);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("error opening COM port"));
}

}  // namespace
}  // namespace mokta
