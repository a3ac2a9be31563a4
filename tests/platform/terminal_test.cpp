// The terminal helpers every program here shares: the named rates, raw mode
// and the probe for a hold that another descriptor has.

#include "tty/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace lorvant::tty {
namespace {

TEST(StandardRates, EachNamedRateAndItsCodeMapBothWays) {
  uint32_t previous = 0;
  for (const StandardRate& rate : StandardRates()) {
    SCOPED_TRACE(rate.baud);
    EXPECT_GT(rate.baud, previous);
    previous = rate.baud;
    EXPECT_EQ(SpeedCode(rate.baud), rate.code);
    EXPECT_EQ(BaudOf(rate.code), rate.baud);
  }
}

TEST(StandardRates, RatesWithoutANameHaveNoCode) {
  for (const uint32_t baud : {0U, 1U, 9601U, 12345U, 250000U, 4000001U}) {
    SCOPED_TRACE(baud);
    EXPECT_EQ(SpeedCode(baud), B0);
  }
  EXPECT_EQ(BaudOf(B0), 0U);
}

TEST(RawSettings, TurnOffAllProcessingAndKeepRateAndFraming) {
  termios settings{};
  settings.c_iflag = ~tcflag_t{0};
  settings.c_oflag = ~tcflag_t{0};
  settings.c_lflag = ~tcflag_t{0};
  settings.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 5;
  ASSERT_EQ(cfsetospeed(&settings, B4800), 0);

  MakeRaw(&settings);

  EXPECT_EQ(settings.c_iflag & kCookedInput, 0U);
  EXPECT_EQ(settings.c_oflag & kCookedOutput, 0U);
  EXPECT_EQ(settings.c_lflag & kCookedLocal, 0U);
  EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS),
            CS7 | PARENB | PARODD | CSTOPB | CRTSCTS);
  EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
  EXPECT_EQ(cfgetospeed(&settings), B4800);
  EXPECT_EQ(settings.c_cc[VMIN], 0);
  EXPECT_EQ(settings.c_cc[VTIME], 0);
}

// A terminal opened twice, as the host tool probes a port the driver could
// not open.
class Hold : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<char, 64> name{};
    ASSERT_EQ(openpty(&master_, &first_, name.data(), nullptr, nullptr), 0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    second_ = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(second_, 0);
  }
  void TearDown() override {
    for (const int fd : {second_, first_, master_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  int master_ = -1;
  int first_ = -1;
  int second_ = -1;
};

TEST_F(Hold, TheProbeSeesAnotherHolderAndTakesNoHoldItself) {
  EXPECT_FALSE(HeldElsewhere(second_));
  // The probe left no hold behind: the first can still take one.
  ASSERT_TRUE(HoldExclusively(first_));
  EXPECT_TRUE(HeldElsewhere(second_));
  EXPECT_FALSE(HoldExclusively(second_));
  ReleaseExclusive(first_);
}

}  // namespace
}  // namespace lorvant::tty
