// DurationHistogram and the metric lines: counters and histograms in the
// Prometheus text exposition format, cheap enough for every request: each
// observation is a few relaxed atomic additions, and nothing is locked.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {

// A histogram of durations with the upper bounds kDurationBuckets (seconds)
// and +Inf. Observe is thread-safe and lock-free; AppendTo reads every
// bucket once, so a scrape during observations may see a count one or two
// behind its buckets, never a bucket above a later one.
class DurationHistogram {
 public:
  static constexpr std::array<double, 14> kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(std::chrono::nanoseconds duration) noexcept;

  // Appends the _bucket (cumulative), _sum and _count lines of `name` with
  // the label text `labels` ("" or `route="soap"`), without the HELP and
  // TYPE lines.
  void AppendTo(std::string& out, std::string_view name, std::string_view labels) const;

  [[nodiscard]] std::uint64_t Count() const noexcept {
    return count_.load(std::memory_order_relaxed);
  }

  // AppendTo for the observations of all `histograms` together (none: an
  // empty histogram).
  static void AppendSumTo(std::string& out, std::string_view name, std::string_view labels,
                          const std::vector<const DurationHistogram*>& histograms);

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
  std::atomic<std::uint64_t> count_{0};
};

// "# HELP name help\n# TYPE name type\n".
void AppendMetricHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);
// "name{labels} value\n" (without braces when `labels` is empty).
void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::uint64_t value);

}  // namespace pedidos
