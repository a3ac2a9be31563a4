// The live table's sparkline: how values become block characters, and the
// ring that keeps a gate's latest values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "poll/sparkline.h"

namespace mokta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::optional<uint16_t> kFailed = std::nullopt;

struct SparklineCase {
  const char* name;
  std::vector<std::optional<uint16_t>> values;
  const char* line;
};

class SparklineTest : public ::testing::TestWithParam<SparklineCase> {};

TEST_P(SparklineTest, ScalesBetweenTheLowestAndHighestValueShown) {
  EXPECT_EQ(Sparkline(GetParam().values), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SparklineTest,
    ::testing::Values(SparklineCase{"Nothing", {}, ""},
                      SparklineCase{"EveryLevel", {0, 1, 2, 3, 4, 5, 6, 7}, "▁▂▃▄▅▆▇█"},
                      // Scaled to the values shown, not to 0..65535: a drift of a few
                      // units on a large value fills the height.
                      SparklineCase{"SmallDriftOnALargeValue",
                                    {1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070},
                                    "▁▂▃▄▅▆▇█"},
                      SparklineCase{"FallingBack", {300, 200, 100}, "█▅▁"},
                      // 3.5 of 7 steps rounds up.
                      SparklineCase{"HalfWayRounds", {0, 50, 100}, "▁▅█"},
                      // A stuck value is a flat line at half height.
                      SparklineCase{"Stuck", {250, 250, 250, 250}, "▄▄▄▄"},
                      SparklineCase{"OneValue", {42}, "▄"},
                      SparklineCase{"WholeRange", {0, 65535, 0}, "▁█▁"},
                      SparklineCase{"BitGoingOnAndOff", {0, 1, 1, 0}, "▁██▁"},
                      // A failed transaction leaves a gap, and takes no part in the scale.
                      SparklineCase{"FailureIsAGap", {10, kFailed, 20}, "▁ █"},
                      SparklineCase{"StuckAroundAFailure", {7, kFailed, 7}, "▄ ▄"},
                      SparklineCase{"EveryTransactionFailed", {kFailed, kFailed}, "  "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RecentValuesTest, KeepsTheLatestOldestFirst) {
  RecentValues recent;
  EXPECT_TRUE(recent.InOrder().empty());
  recent.Add(1);
  recent.Add(kFailed);
  recent.Add(3);
  EXPECT_THAT(recent.InOrder(),
              ElementsAre(std::optional<uint16_t>(1), kFailed, std::optional<uint16_t>(3)));
  // Past its length the ring drops the oldest.
  for (uint16_t value = 4; value < kSparklineLength + 6; ++value) {
    recent.Add(value);
  }
  std::vector<std::optional<uint16_t>> latest;
  for (uint16_t value = 6; value < kSparklineLength + 6; ++value) {
    latest.emplace_back(value);
  }
  EXPECT_THAT(recent.InOrder(), ElementsAreArray(latest));
}

}  // namespace
}  // namespace mokta
