/*
 * Measures wrapped operations and keeps one record per finished session. beginSession takes a time
 * and a memory sample, the caller's block runs, and endSession turns the differences into metrics,
 * stores them and logs them. The aggregate is computed afresh from the stored records on each
 * request, so nothing but the list needs the lock.
 */
#include "Tessaro/ASR/PerformanceMonitor.hpp"

#include <algorithm>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.hpp"
#include "Platform/Runtime/TaskMemory.hpp"
#include "Tessaro/Shared/NumberFormatting.hpp"

namespace tessaro {

std::string AggregatedMetrics::summary() const {
  return "Aggregated Metrics (" + std::to_string(sampleCount) + " samples):\n- Average RTFx: " +
         describeFixed(averageRTFx, 1) + "x real-time\n- Average Processing Time: " + describeFixed(averageProcessingTime, 3) +
         "s\n- Max Memory Usage: " + describeFixed(maxMemoryMB, 1) + " MB";
}

PerformanceMonitor::PerformanceMonitor(const platform::Clock& clock) : clock_(clock) {}

// The braces evaluate left to right, so the clock is read before memory and the memory query
// counts towards the session's time.
PerformanceMonitor::Session PerformanceMonitor::beginSession() const {
  return {clock_.now(), getCurrentMemoryUsage()};
}

ASRPerformanceMetrics PerformanceMonitor::endSession(const Session& session, const std::string& operation,
                                                     float audioLengthSeconds) {
  // Read the clock first, so that the second memory query, the wait for the lock and the logging
  // stay out of the measured time.
  const double elapsed = secondsSince(session.start);
  ASRPerformanceMetrics metrics;
  metrics.totalProcessingTime = elapsed;
  // For example, 30 s of audio handled in 2 s gives 15.
  metrics.rtfx = audioLengthSeconds / static_cast<float>(elapsed);  // 0 s gives infinity
  // The larger of two samples; memory taken and given back while the block ran does not show.
  metrics.peakMemoryMB = std::max(session.memoryBefore, getCurrentMemoryUsage());
  {
    const std::lock_guard lock(mutex_);
    metrics_.push_back(metrics);
  }
  logger_.info(operation + " completed: " + metrics.summary());
  return metrics;
}

double PerformanceMonitor::secondsSince(platform::SteadyTime start) const {
  return std::chrono::duration<double>(clock_.now() - start).count();
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
  const std::lock_guard lock(mutex_);
  // Leaving here on an empty list also keeps the divisions below from dividing by zero.
  if (metrics_.empty()) return std::nullopt;
  AggregatedMetrics aggregate;
  float rtfxSum = 0;
  double timeSum = 0;
  for (const auto& metrics : metrics_) {
    rtfxSum += metrics.rtfx;
    timeSum += metrics.totalProcessingTime;
    aggregate.maxMemoryMB = std::max(aggregate.maxMemoryMB, metrics.peakMemoryMB);
  }
  aggregate.sampleCount = metrics_.size();
  // A mean of the ratios, not total audio over total time: sessions at 10x and 30x average 20x,
  // whatever their lengths.
  aggregate.averageRTFx = rtfxSum / static_cast<float>(metrics_.size());
  aggregate.averageProcessingTime = timeSum / static_cast<double>(metrics_.size());
  return aggregate;
}

void PerformanceMonitor::reset() {
  const std::lock_guard lock(mutex_);
  metrics_.clear();
}

// Returns a copy made under the lock, so a later reset() does not touch the caller's list.
std::vector<ASRPerformanceMetrics> PerformanceMonitor::metrics() const {
  const std::lock_guard lock(mutex_);
  return metrics_;
}

float PerformanceMonitor::getCurrentMemoryUsage() {
  const auto memory = platform::taskMemory(get_current_task_port());
  return memory ? static_cast<float>(static_cast<double>(memory->residentBytes) / 1024.0 / 1024.0) : 0.0f;
}

}  // namespace tessaro
