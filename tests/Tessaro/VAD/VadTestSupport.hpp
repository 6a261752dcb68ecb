#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Tessaro/VAD/VadManager.hpp"
#include "tests/support/SystemLogCapture.hpp"
#include "tests/support/TemporaryHome.hpp"
#include "tests/support/VadModelBuilder.hpp"

// Readable values in failure messages.
namespace tessaro {
inline void PrintTo(const VadManager::SampleRange& range, std::ostream* out) {
  *out << "(" << range.start << ", " << range.end << ")";
}
inline void PrintTo(const VadSegment& segment, std::ostream* out) {
  *out << segment.startTime << " s to " << segment.endTime << " s";
}
inline void PrintTo(const VadStreamEvent& event, std::ostream* out) {
  *out << (event.isStart() ? "speechStart" : "speechEnd") << " at " << event.sampleIndex;
  if (event.time) *out << " (" << *event.time << " s)";
}
}  // namespace tessaro

namespace vad_support {

using Variant = testing_support::VadModelBuilder::Variant;

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Chunk results carrying only these probabilities, as segmentation reads them.
inline std::vector<tessaro::VadResult> resultsFor(const std::vector<float>& probabilities) {
  std::vector<tessaro::VadResult> results;
  for (const float probability : probabilities) results.push_back({probability, false, 0, {}});
  return results;
}

// The VadError an action throws; a test failure when it throws none.
template <typename Action>
tessaro::VadError vadErrorOf(Action action) {
  try {
    action();
  } catch (const tessaro::VadError& error) {
    return error;
  }
  ADD_FAILURE() << "no VadError";
  return tessaro::VadError::notInitialized();
}

// A manager over a scripted model, and the log it writes.
class ScriptedVadTest : public testing::Test {
 protected:
  std::unique_ptr<tessaro::VadManager> managerWith(Variant variant = Variant::standard,
                                                   tessaro::VadConfig config = tessaro::VadConfig::default_()) {
    return std::make_unique<tessaro::VadManager>(config, testing_support::VadModelBuilder::load(folder.path(), variant));
  }

  testing_support::TemporaryFolder folder;
  testing_support::SystemLogCapture log;
};

}  // namespace vad_support
