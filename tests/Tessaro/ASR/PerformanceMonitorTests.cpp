/*
 * Drives the performance monitor with a manual clock, so durations are exact and no test sleeps.
 * An operation passed to trackSession or trackComponent advances the clock itself, and the monitor
 * takes the difference as its time. Sessions are kept, aggregated and logged under the
 * "Performance" category once they succeed; components only return their time. The fixture gives
 * each test a new clock and monitor, so kept sessions never carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Tessaro/ASR/PerformanceMonitor.hpp"
#include "tests/support/SystemLogCapture.hpp"

namespace performance_monitor_tests {

using tessaro::AggregatedMetrics;
using tessaro::PerformanceMonitor;

namespace {

// Drops entries of other categories, so unrelated logging can't upset the exact comparisons of
// lines.
std::vector<std::string> performanceLines(const testing_support::SystemLogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) {
    if (entry.category == "Performance") lines.push_back(entry.message);
  }
  return lines;
}

class PerformanceMonitorTest : public testing::Test {
 protected:
  // A tracked operation of `audioSeconds` that takes `seconds` on the manual clock.
  void track(float audioSeconds, std::chrono::milliseconds took) {
    monitor.trackSession("op", audioSeconds, [&] {
      clock.advance(took);
      return 0;
    });
  }

  // Declared before the monitor, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  platform::ManualClock clock;
  PerformanceMonitor monitor{clock};
};

}  // namespace

TEST_F(PerformanceMonitorTest, SessionIsTimedKeptAndLogged) {
  testing_support::SystemLogCapture log;
  EXPECT_EQ(monitor.getAggregatedMetrics(), std::nullopt);
  const auto [value, metrics] = monitor.trackSession("Transcription", 10.0f, [&] {
    clock.advance(std::chrono::seconds(2));
    return std::string("done");
  });
  EXPECT_EQ(value, "done");
  EXPECT_DOUBLE_EQ(metrics.totalProcessingTime, 2.0);
  // 10 seconds of audio in 2 seconds of processing is 5 times real time.
  EXPECT_FLOAT_EQ(metrics.rtfx, 5.0f);
  EXPECT_EQ(metrics.preprocessorTime, 0);
  EXPECT_EQ(metrics.gpuUtilization, std::nullopt);
  // The process's resident memory, read through the task handle.
  EXPECT_GT(metrics.peakMemoryMB, 1.0f);
  // Memory use can change between the session and this second reading, so the peak needs to reach
  // only half of it.
  EXPECT_GE(metrics.peakMemoryMB, PerformanceMonitor::getCurrentMemoryUsage() / 2);

  const auto aggregate = monitor.getAggregatedMetrics();
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->sampleCount, 1u);
  EXPECT_FLOAT_EQ(aggregate->averageRTFx, 5.0f);
  EXPECT_DOUBLE_EQ(aggregate->averageProcessingTime, 2.0);
  EXPECT_EQ(aggregate->maxMemoryMB, metrics.peakMemoryMB);
  EXPECT_THAT(performanceLines(log), testing::ElementsAre("Transcription completed: " + metrics.summary()));
}

TEST_F(PerformanceMonitorTest, AggregateAveragesEverySessionUntilReset) {
  track(10.0f, std::chrono::seconds(2));  // 5x
  track(4.0f, std::chrono::seconds(4));   // 1x
  const auto aggregate = monitor.getAggregatedMetrics();
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->sampleCount, 2u);
  // The mean of the two ratios, (5 + 1) / 2 = 3. Dividing total audio by total time would give 14
  // / 6, about 2.3.
  EXPECT_FLOAT_EQ(aggregate->averageRTFx, 3.0f);
  EXPECT_DOUBLE_EQ(aggregate->averageProcessingTime, 3.0);
  monitor.reset();
  EXPECT_EQ(monitor.getAggregatedMetrics(), std::nullopt);

  track(1.0f, std::chrono::seconds(0));  // no time passed: infinitely fast
  EXPECT_TRUE(std::isinf(monitor.metrics().at(0).rtfx));
}

TEST_F(PerformanceMonitorTest, FailedSessionKeepsNothingAndRethrows) {
  // A successful session comes first, so that a size of 1 below shows the failure neither added an
  // entry nor removed the earlier one. The log capture starts after it, to leave its completion
  // line out.
  track(10.0f, std::chrono::seconds(2));
  testing_support::SystemLogCapture log;
  const std::runtime_error failure("model broke");
  try {
    // The return type is spelled out because a lambda that only throws would otherwise return void
    // and use the form for operations without a result.
    monitor.trackSession("op", 1.0f, [&]() -> int { throw failure; });
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "model broke");
  }
  EXPECT_EQ(monitor.metrics().size(), 1u);
  EXPECT_TRUE(performanceLines(log).empty());
}

TEST_F(PerformanceMonitorTest, ComponentsAreTimedButNotKept) {
  const auto [value, time] = monitor.trackComponent("Encoder", [&] {
    clock.advance(std::chrono::milliseconds(250));
    return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_DOUBLE_EQ(time, 0.25);
  EXPECT_TRUE(monitor.metrics().empty());
  EXPECT_THROW(monitor.trackComponent("Decoder", []() -> int { throw std::logic_error("x"); }), std::logic_error);

  // A session may time its own components on the same monitor.
  const auto nested = monitor.trackSession("op", 1.0f, [&] {
    return monitor.trackComponent("Decoder", [&] {
      clock.advance(std::chrono::seconds(1));
      return 3;
    }).result;
  });
  EXPECT_EQ(nested.result, 3);
  // The second spent in the component counts towards the session too: 1 second of audio over 1
  // second gives 1.
  EXPECT_FLOAT_EQ(nested.metrics.rtfx, 1.0f);
}

TEST_F(PerformanceMonitorTest, OperationsThatReturnNothingAreTrackedToo) {
  testing_support::SystemLogCapture log;
  const auto session = monitor.trackSession("Warm-up", 3.0f, [&] { clock.advance(std::chrono::seconds(1)); });
  EXPECT_DOUBLE_EQ(session.metrics.totalProcessingTime, 1.0);
  EXPECT_FLOAT_EQ(session.metrics.rtfx, 3.0f);
  EXPECT_EQ(monitor.metrics().size(), 1u);
  EXPECT_THAT(performanceLines(log), testing::ElementsAre("Warm-up completed: " + session.metrics.summary()));

  const auto component = monitor.trackComponent("Encoder", [&] { clock.advance(std::chrono::milliseconds(250)); });
  EXPECT_DOUBLE_EQ(component.time, 0.25);
  // This lambda returns void, so it covers the failure path of operations without a result; the
  // size stays 1, from the warm-up alone.
  EXPECT_THROW(monitor.trackSession("op", 1.0f, [] { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(monitor.metrics().size(), 1u);
}

TEST(AggregatedMetricsTest, Summary) {
  // The values show the rounding: 12.345 prints as 12.3, 0.5 is padded to 0.500, and 321.06 rounds
  // up to 321.1.
  const AggregatedMetrics metrics{12.345f, 0.5, 321.06f, 3};
  EXPECT_EQ(metrics.summary(),
            "Aggregated Metrics (3 samples):\n- Average RTFx: 12.3x real-time\n- Average Processing Time: 0.500s\n"
            "- Max Memory Usage: 321.1 MB");
}

}  // namespace performance_monitor_tests
