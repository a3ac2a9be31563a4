// A sparkline: a gate's recent values as a row of block characters, so that
// a drifting or stuck value shows at a glance in the live table. The values
// are kept in a small ring as they arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mokta {

// How many of the latest transactions a sparkline shows.
constexpr std::size_t kSparklineLength = 16;

// The latest kSparklineLength values of a gate; nullopt stands for a
// transaction that brought no value (it failed).
class RecentValues {
 public:
  void Add(std::optional<uint16_t> value);
  // Oldest first.
  [[nodiscard]] std::vector<std::optional<uint16_t>> InOrder() const;

 private:
  std::array<std::optional<uint16_t>, kSparklineLength> ring_{};
  std::size_t next_ = 0;  // where the next value goes
  std::size_t size_ = 0;
};

// One character per value, oldest first: U+2581 (lower one eighth block) at
// the lowest value shown, U+2588 (full block) at the highest, and the six
// blocks between them scaled evenly; when every value is the same, a flat
// line at half height (U+2584). A value missing is a gap (a space). UTF-8;
// every character takes one column.
std::string Sparkline(std::span<const std::optional<uint16_t>> values);

}  // namespace mokta
