// The histogram's text: cumulative buckets, sum and a count that agrees with
// the +Inf bucket, also while other threads observe.
#include "common/metrics_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace pedidos {
namespace {

using namespace std::chrono_literals;

// The four durations fall into four different buckets, and each bucket line counts everything at
// or below its bound. The counts can therefore only grow from one line to the next, and +Inf
// equals the total.
TEST(DurationHistogramTest, WritesCumulativeBucketsSumAndCount) {
  DurationHistogram histogram;
  histogram.Observe(200us);  // 0.0005
  histogram.Observe(1ms);    // 0.001 (bounds are inclusive)
  histogram.Observe(300ms);  // 0.5
  histogram.Observe(20s);    // +Inf only
  std::string text;
  histogram.AppendTo(text, "x_seconds", "route=\"soap\"");
  EXPECT_NE(text.find("x_seconds_bucket{route=\"soap\",le=\"0.0005\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("x_seconds_bucket{route=\"soap\",le=\"0.001\"} 2\n"), std::string::npos)
      << text;
  // 300 ms lies above 0.25 and below 0.5, so this bucket still shows 2 and the next one checked
  // shows 3.
  EXPECT_NE(text.find("x_seconds_bucket{route=\"soap\",le=\"0.25\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("x_seconds_bucket{route=\"soap\",le=\"0.5\"} 3\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("x_seconds_bucket{route=\"soap\",le=\"10\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{route=\"soap\",le=\"+Inf\"} 4\n"), std::string::npos)
      << text;
  // The sum is in seconds with nine decimals: 0.0002 + 0.001 + 0.3 + 20 = 20.3012.
  EXPECT_NE(text.find("x_seconds_sum{route=\"soap\"} 20.301200000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_count{route=\"soap\"} 4\n"), std::string::npos) << text;
}

TEST(DurationHistogramTest, AScrapeDuringObservationsStaysConsistent) {
  DurationHistogram histogram;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // The values spread from 0 to 739966 microseconds, so the writers touch many buckets while
      // the scrapes run.
      for (int i = 0; i < 20000; ++i)
        histogram.Observe(std::chrono::microseconds((i * 37 + t) % 3'000'000));
    });
  }
  for (int scrape = 0; scrape < 50; ++scrape) {
    std::string text;
    histogram.AppendTo(text, "y", "");
    std::istringstream lines(text);
    std::string line;
    std::uint64_t previous = 0, last_bucket = 0, count = 0;
    while (std::getline(lines, line)) {
      // The value is the text after the line's last blank. The sum has a decimal point there and
      // is read as 0, since only buckets and the count are compared. A line that does not end in a
      // number would make stoull throw.
      const std::uint64_t value =
          std::stoull(line.substr(line.rfind(' ') + 1).find('.') == std::string::npos
                          ? line.substr(line.rfind(' ') + 1)
                          : "0");
      if (line.rfind("y_bucket", 0) == 0) {
        EXPECT_GE(value, previous) << text;
        previous = last_bucket = value;
      } else if (line.rfind("y_count", 0) == 0) {
        count = value;
      }
    }
    // Both numbers come from the same scrape; the final total cannot be expected here because the
    // writers may still be running.
    EXPECT_EQ(count, last_bucket) << text;
  }
  for (std::thread& writer : writers) writer.join();
  // Only after the joins is the total fixed: 4 threads of 20000 observations each, with none lost.
  EXPECT_EQ(histogram.Count(), 80000u);
}

}  // namespace
}  // namespace pedidos
