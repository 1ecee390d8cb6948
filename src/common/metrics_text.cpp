/*
 * Counts durations into fixed buckets and writes counters and histograms as Prometheus text.
 * Observe adds to atomics from many threads at once; AppendTo and AppendSumTo read them later
 * without stopping the writers and share one code path, a single histogram being a sum over one.
 * Buckets are stored uncumulated and added up only while being written. Headers are separate, so
 * that one AppendMetricHeader can stand before the samples of several label sets.
 */
#include "common/metrics_text.h"

#include <charconv>
#include <cstdio>

namespace pedidos {
namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  // A 64-bit value has at most 20 digits, so the conversion cannot run out of room and its result
  // needs no check.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void AppendLabels(std::string& out, std::string_view labels, std::string_view extra) {
  if (labels.empty() && extra.empty()) return;
  out.push_back('{');
  out.append(labels);
  if (!labels.empty() && !extra.empty()) out.push_back(',');
  out.append(extra);
  out.push_back('}');
}

}  // namespace

void DurationHistogram::Observe(std::chrono::nanoseconds duration) noexcept {
  // A negative duration counts as zero; cast to unsigned, it would add a huge amount to the sum.
  const std::int64_t nanoseconds = duration.count() < 0 ? 0 : duration.count();
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Finds the first bound not below the duration: 3 ms and exactly 5 ms both land at index 3
  // (0.005), anything over 10 s at index 14, the +Inf slot.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_nanoseconds_.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void DurationHistogram::AppendTo(std::string& out, std::string_view name,
                                 std::string_view labels) const {
  AppendSumTo(out, name, labels, {this});
}

void DurationHistogram::AppendSumTo(std::string& out, std::string_view name,
                                    std::string_view labels,
                                    const std::vector<const DurationHistogram*>& histograms) {
  // Carried on from bound to bound: bucket counts of 2, 0 and 1 are written as 2, 2 and 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
    for (const DurationHistogram* histogram : histograms) {
      cumulative += histogram->buckets_[i].load(std::memory_order_relaxed);
    }
    char bound[32];
    if (i < kBuckets.size()) {
      std::snprintf(bound, sizeof bound, "le=\"%g\"", kBuckets[i]);
    } else {
      std::snprintf(bound, sizeof bound, "le=\"+Inf\"");
    }
    out.append(name).append("_bucket");
    AppendLabels(out, labels, bound);
    out.push_back(' ');
    AppendNumber(out, cumulative);
    out.push_back('\n');
  }
  std::uint64_t sum_nanoseconds = 0;
  for (const DurationHistogram* histogram : histograms) {
    sum_nanoseconds += histogram->sum_nanoseconds_.load(std::memory_order_relaxed);
  }
  char sum[40];
  std::snprintf(sum, sizeof sum, "%.9f", static_cast<double>(sum_nanoseconds) / 1e9);
  out.append(name).append("_sum");
  AppendLabels(out, labels, {});
  out.push_back(' ');
  out.append(sum);
  out.push_back('\n');
  // The count is the +Inf bucket as read above, so that the two always agree.
  out.append(name).append("_count");
  AppendLabels(out, labels, {});
  out.push_back(' ');
  AppendNumber(out, cumulative);
  out.push_back('\n');
}

void AppendMetricHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::uint64_t value) {
  out.append(name);
  AppendLabels(out, labels, {});
  out.push_back(' ');
  AppendNumber(out, value);
  out.push_back('\n');
}

}  // namespace pedidos
