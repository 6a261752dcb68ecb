#pragma once

#include <vector>

#include "Tessaro/Diarizer/Segmentation/SlidingWindow.hpp"

namespace tessaro {

// Binarized speaker activity [batch][frame][speaker] paired with its frame timing.
struct SlidingWindowFeature {
  std::vector<std::vector<std::vector<float>>> binarizedSegments;
  SlidingWindow slidingWindow;
};

}  // namespace tessaro
