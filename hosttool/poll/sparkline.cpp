// A sparkline of a gate's recent values, and the ring that keeps them.
#include "poll/sparkline.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace mokta {
namespace {

// U+2581 to U+2588 in UTF-8, lowest first.
constexpr std::array<std::string_view, 8> kLevels{"\u2581", "\u2582", "\u2583", "\u2584",
                                                  "\u2585", "\u2586", "\u2587", "\u2588"};
// Index of U+2584 in kLevels, the half-height block shown when every value is the same.
constexpr std::size_t kFlatLevel = 3;
constexpr std::string_view kGap = " ";

}  // namespace

void RecentValues::Add(std::optional<uint16_t> value) {
  ring_.at(next_) = value;
  // Once the ring is full, each Add overwrites the oldest value, and size_ stops at
  // kSparklineLength.
  next_ = (next_ + 1) % ring_.size();
  size_ = std::min(size_ + 1, ring_.size());
}

std::vector<std::optional<uint16_t>> RecentValues::InOrder() const {
  std::vector<std::optional<uint16_t>> values;
  values.reserve(size_);
  // The oldest value sits size_ slots behind next_: after 20 adds next_ is 4 and size_ is 16, so
  // the oldest is at 4; after 3 adds it is at 0.
  const std::size_t oldest = (next_ + ring_.size() - size_) % ring_.size();
  for (std::size_t k = 0; k < size_; ++k) {
    values.push_back(ring_.at((oldest + k) % ring_.size()));
  }
  return values;
}

std::string Sparkline(std::span<const std::optional<uint16_t>> values) {
  std::optional<uint16_t> lowest;
  std::optional<uint16_t> highest;
  for (const auto& value : values) {
    if (value) {
      lowest = std::min(lowest.value_or(*value), *value);
      highest = std::max(highest.value_or(*value), *value);
    }
  }
  std::string line;
  for (const auto& value : values) {
    if (!value) {
      line += kGap;
      continue;
    }
    std::size_t level = kFlatLevel;
    // This also keeps the division below from being by zero; lowest and highest are set here,
    // since this point is reached only for a present value.
    if (*highest > *lowest) {
      const double scaled = static_cast<double>(*value - *lowest) /
                            static_cast<double>(*highest - *lowest) *
                            static_cast<double>(kLevels.size() - 1);
      // Rounded to the nearest of the eight levels: from 100 to 200, a value of 150 scales to 3.5
      // and shows as level 4, U+2585.
      level = static_cast<std::size_t>(std::lround(scaled));
    }
    line += kLevels.at(level);
  }
  return line;
}

}  // namespace mokta
