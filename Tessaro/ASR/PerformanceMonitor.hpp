#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Tessaro/ASR/ASRTypes.hpp"
#include "Tessaro/Shared/AppLogger.hpp"

namespace tessaro {

// The average over every operation a monitor has kept.
struct AggregatedMetrics {
  float averageRTFx = 0;
  double averageProcessingTime = 0;  // seconds
  float maxMemoryMB = 0;
  std::size_t sampleCount = 0;

  // Four lines ("Aggregated Metrics (n samples):" ...), joined by line feeds, no final one.
  std::string summary() const;
  bool operator==(const AggregatedMetrics&) const = default;
};

// What trackSession answers: the operation's value, if it has one, and its metrics.
template <typename T>
struct TrackedSession {
  T result;
  ASRPerformanceMetrics metrics;
};
template <>
struct TrackedSession<void> {
  ASRPerformanceMetrics metrics;
};

// What trackComponent answers: the operation's value, if it has one, and the seconds it took.
template <typename T>
struct TimedComponent {
  T result;
  double time = 0;  // seconds
};
template <>
struct TimedComponent<void> {
  double time = 0;  // seconds
};

// Times operations a host wraps in it, keeps their metrics (wall time, real-time factor, the
// process's resident memory before and after) and logs a summary of each. The engine itself
// does not use it. Safe from any thread.
//
// The lock guards the kept metrics only; it is not held while a wrapped operation runs, so an
// operation may itself use the monitor (a session that tracks its components) without
// deadlocking, and concurrent sessions are each timed on their own.
class PerformanceMonitor {
 public:
  // `clock` must outlive the monitor; tests hand in a ManualClock.
  explicit PerformanceMonitor(const platform::Clock& clock = platform::Clock::system());

  template <typename T>
  using Tracked = TrackedSession<T>;
  template <typename T>
  using Timed = TimedComponent<T>;

  // Runs `block`, keeps and logs its metrics, and answers its value (when it returns one) with
  // them. A failure of `block` is passed on unchanged; nothing is then kept or logged.
  template <typename Block>
  auto trackSession(const std::string& operation, float audioLengthSeconds, Block&& block)
      -> Tracked<std::invoke_result_t<Block&>> {
    const Session session = beginSession();
    if constexpr (std::is_void_v<std::invoke_result_t<Block&>>) {
      std::invoke(block);
      return {endSession(session, operation, audioLengthSeconds)};
    } else {
      auto result = std::invoke(block);
      return {std::move(result), endSession(session, operation, audioLengthSeconds)};
    }
  }

  // Runs `block` and answers its value (when it returns one) with the seconds it took; keeps and
  // logs nothing.
  template <typename Block>
  auto trackComponent(const std::string& component, Block&& block) -> Timed<std::invoke_result_t<Block&>> {
    (void)component;  // named for the reader of the calling code only
    const auto start = clock_.now();
    if constexpr (std::is_void_v<std::invoke_result_t<Block&>>) {
      std::invoke(block);
      return {secondsSince(start)};
    } else {
      auto result = std::invoke(block);
      return {std::move(result), secondsSince(start)};
    }
  }

  std::optional<AggregatedMetrics> getAggregatedMetrics() const;
  void reset();
  std::vector<ASRPerformanceMetrics> metrics() const;

  // Resident memory of the process in megabytes; 0 when it cannot be read.
  static float getCurrentMemoryUsage();

 private:
  struct Session {
    platform::SteadyTime start;
    float memoryBefore;
  };
  Session beginSession() const;
  ASRPerformanceMetrics endSession(const Session& session, const std::string& operation, float audioLengthSeconds);
  double secondsSince(platform::SteadyTime start) const;

  const platform::Clock& clock_;
  AppLogger logger_{"Performance"};
  mutable std::mutex mutex_;
  std::vector<ASRPerformanceMetrics> metrics_;
};

}  // namespace tessaro
