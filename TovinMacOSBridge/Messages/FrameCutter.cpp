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
    reserveFor(take);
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
    const bool wholeBuffer = start_ == 0 && found + delimiter.size() == buffer_.size();
    Frame frame(*this, std::string_view(buffer_.data() + start_, found - start_), wholeBuffer);
    start_ = found + delimiter.size();
    scanFrom_ = start_;
    if (!onFrame(frame)) return false;
  }
  // A delimiter cut short by the end of the buffer starts within its last size-1 bytes.
  const std::size_t tail = delimiter.size() - 1;
  scanFrom_ = std::max(start_, buffer_.size() > tail ? buffer_.size() - tail : 0);
  return true;
}

std::string FrameCutter::Frame::take() {
  if (!wholeBuffer_ || cutter_.buffer_.data() != view_.data()) return std::string(view_);
  std::string bytes = std::move(cutter_.buffer_);
  bytes.resize(view_.size());
  cutter_.buffer_.clear();  // a moved-from string is valid but unspecified
  cutter_.start_ = 0;
  cutter_.scanFrom_ = 0;
  view_ = {};
  wholeBuffer_ = false;
  return bytes;
}

// A frame that grows past 1 MiB gets room for the whole cap at once: the reservation is only
// address space until written, and it saves copying the frame again at every doubling.
void FrameCutter::reserveFor(std::size_t incoming) {
  constexpr std::size_t large = std::size_t{1} << 20;
  const std::size_t needed = buffer_.size() + incoming;
  if (needed > buffer_.capacity() && needed > large) buffer_.reserve(std::max(needed, maxBufferSize_));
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
