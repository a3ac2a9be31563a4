// The driver's log lines as the host tool keeps them: each thread sees the
// lines of its own requests, and a thread that logged can end. The lines come
// from the driver itself, loaded as the tool loads it, through a port that
// does not exist.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hosttool/channel.h"
#include "hosttool/driver_loader.h"
#include "hosttool/messages.h"

namespace mokta {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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

}  // namespace
}  // namespace mokta
