#include "TovinMacOSBridge/Messages/FrameCutter.hpp"

#include <algorithm>

namespace tovin {

FrameCutter::Result FrameCutter::append(std::string_view block, const FrameSink& onFrame) {
  // Feed the block in pieces that fit under the cap, cutting after each, so that frames
  // within the cap pass however the stream happens to be split into reads.
  while (!block.empty()) {
    const std::size_t room = maxBufferSize_ - pendingBytes();
    if (room == 0) return Result::overflow;
    compact();
    const std::size_t take = std::min(room, block.size());
    buffer_.append(block.data(), take);
    block.remove_prefix(take);
    if (!cutFrames(onFrame)) return Result::stopped;
  }
  if (start_ == buffer_.size()) reset();
  return Result::ok;
}

bool FrameCutter::cutFrames(const FrameSink& onFrame) {
  for (;;) {
    const std::size_t found = buffer_.find(delimiter.data(), scanFrom_, delimiter.size());
    if (found == std::string::npos) break;
    const std::string_view frame(buffer_.data() + start_, found - start_);
    start_ = found + delimiter.size();
    scanFrom_ = start_;
    if (!onFrame(frame)) return false;
  }
  // A delimiter cut short by the end of the buffer starts within its last size-1 bytes.
  const std::size_t tail = delimiter.size() - 1;
  scanFrom_ = std::max(start_, buffer_.size() > tail ? buffer_.size() - tail : 0);
  return true;
}

void FrameCutter::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  scanFrom_ -= start_;
  start_ = 0;
}

void FrameCutter::reset() {
  // Give back the memory of a large frame once it is through; small buffers are kept for reuse.
  if (buffer_.capacity() > (std::size_t{1} << 20)) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
  start_ = 0;
  scanFrom_ = 0;
}

}  // namespace tovin
