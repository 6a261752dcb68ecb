#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/SystemLog.hpp"
#include "Tessaro/Shared/KeyedCoding.hpp"
#include "tests/support/SystemLogCapture.hpp"

// Embeddings and log reading for the speaker tests.
namespace speaker_fixtures {

constexpr std::size_t embeddingSize = 256;

// The unit vector along one axis.
inline std::vector<float> axis(std::size_t index, std::size_t length = embeddingSize) {
  std::vector<float> vector(length, 0.0f);
  vector[index] = 1.0f;
  return vector;
}

// A unit vector whose cosine distance to axis(0) is `distance`, tilted towards axis `towards`.
inline std::vector<float> atDistance(float distance, std::size_t towards = 1, std::size_t length = embeddingSize) {
  const float cosine = 1.0f - distance;
  std::vector<float> vector(length, 0.0f);
  vector[0] = cosine;
  vector[towards] = std::sqrt(std::max(0.0f, 1.0f - cosine * cosine));
  return vector;
}

// A time a whole number of seconds after 2001-01-01 00:00:00 UTC.
inline platform::WallTime at(double seconds) {
  return tessaro::KeyedCoding::referenceDate() +
         std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::duration<double>(seconds));
}

// What one logger category wrote to the system log while alive. Warnings and errors both reach
// the system log at the error level.
class CategoryLog {
 public:
  explicit CategoryLog(std::string category) : category_(std::move(category)) {}

  std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const auto& entry : capture_.entries()) {
      if (entry.category == category_) found.push_back(entry.message);
    }
    return found;
  }

  bool has(platform::LogLevel level, std::string_view message) const {
    for (const auto& entry : capture_.entries()) {
      if (entry.category == category_ && entry.level == level && entry.message == message) return true;
    }
    return false;
  }

  void clear() { capture_.clear(); }

 private:
  testing_support::SystemLogCapture capture_;
  std::string category_;
};

}  // namespace speaker_fixtures
