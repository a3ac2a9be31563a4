// Running figures of a series of transactions: percentiles by nearest rank.
#include "core/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace mokta {

// The samples are taken by value, so sorting them leaves the caller's vector as it was.
Summary Summarise(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) {
    return summary;
  }
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the sample at 1-based position ceil(percent/100 × count), clamped to 1..count so
  // that a percentile near 0 still picks the first sample. With 10 samples, p50 takes ceil(5) = 5,
  // which is samples[4], and p95 takes ceil(9.5) = 10, which is the maximum.
  const auto rank = [&](double percent) {
    const auto index =
        static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(index, 1, samples.size()) - 1];
  };
  summary.count = samples.size();
  summary.min = samples.front();
  summary.max = samples.back();
  summary.mean =
      std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  summary.p50 = rank(50);
  summary.p95 = rank(95);
  summary.p99 = rank(99);
  return summary;
}

void Counters::Merge(const Counters& other) {
  transactions += other.transactions;
  failures += other.failures;
  // Only the samples are appended, in any order: Summarise sorts them anyway.
  latencyMs.insert(latencyMs.end(), other.latencyMs.begin(), other.latencyMs.end());
  turnaroundMs.insert(turnaroundMs.end(), other.turnaroundMs.begin(), other.turnaroundMs.end());
}

std::string Describe(const Summary& summary) {
  if (summary.count == 0) {
    return "-";
  }
  // The text is cut to fit 160 bytes, and the returned string ends at snprintf's terminating NUL.
  std::vector<char> text(160);
  std::snprintf(text.data(), text.size(),
                "min/avg/p50/p95/p99/max = %.1f/%.1f/%.1f/%.1f/%.1f/%.1f ms", summary.min,
                summary.mean, summary.p50, summary.p95, summary.p99, summary.max);
  return text.data();
}

}  // namespace mokta
