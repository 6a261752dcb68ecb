#pragma once

#include <cstdint>

namespace tessaro {

// The frame timing of one segmentation chunk, in seconds.
struct SlidingWindow {
  double start = 0;     // the chunk's offset on the caller's time line
  double duration = 0;  // receptive span of one frame
  double step = 0;      // distance between frame starts

  // start + frame x step.
  double time(std::int64_t frame) const noexcept { return start + static_cast<double>(frame) * step; }

  bool operator==(const SlidingWindow&) const = default;
};

}  // namespace tessaro
