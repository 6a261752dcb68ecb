#include "TovinMacOSBridge/Messages/FrameCutter.hpp"

#include <algorithm>

namespace tovin {

namespace {

// Buffers up to this size are kept whatever the frames; larger ones only while frames need them.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// The smallest buffer worth allocating: one read of the socket.
constexpr std::size_t kFirstCapacity = std::size_t{64} << 10;

}  // namespace

FrameCutter::Result FrameCutter::append(std::string_view block, const FrameSink& onFrame) {
  // With nothing pending, frames that lie whole in the block are handed out from the block
  // itself: small frames, many to a read, never pass through the buffer.
  if (pendingBytes() == 0) {
    for (std::size_t found; (found = block.find(delimiter)) != std::string_view::npos;) {
      if (found + delimiter.size() > maxBufferSize_) return Result::overflow;  // it could never be buffered
      Frame frame(block.substr(0, found));
      lastFrameSize_ = found;
      block.remove_prefix(found + delimiter.size());
      if (!onFrame(frame)) return Result::stopped;
    }
  }
  // Feed the rest in pieces that fit under the cap, cutting after each, so that frames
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
  if (start_ == buffer_.size()) clear();
  return Result::ok;
}

bool FrameCutter::cutFrames(const FrameSink& onFrame) {
  for (;;) {
    const std::size_t found = buffer_.find(delimiter.data(), scanFrom_, delimiter.size());
    if (found == std::string::npos) break;
    Frame frame(std::string_view(buffer_.data() + start_, found - start_));
    lastFrameSize_ = found - start_;
    start_ = found + delimiter.size();
    scanFrom_ = start_;
    if (!onFrame(frame)) return false;
  }
  // A delimiter cut short by the end of the buffer starts within its last size-1 bytes.
  const std::size_t tail = delimiter.size() - 1;
  scanFrom_ = std::max(start_, buffer_.size() > tail ? buffer_.size() - tail : 0);
  return true;
}

std::string FrameCutter::Frame::take() { return std::string(view_); }

// Grows geometrically, never past the cap: a frame of n bytes costs at most about n bytes of
// copying for its growth, and the memory stays proportional to the frames actually received.
void FrameCutter::reserveFor(std::size_t incoming) {
  const std::size_t needed = buffer_.size() + incoming;
  if (needed <= buffer_.capacity()) return;
  buffer_.reserve(std::min(std::max({needed, buffer_.capacity() * 2, kFirstCapacity}), maxBufferSize_));
}

void FrameCutter::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  scanFrom_ -= start_;
  start_ = 0;
  releaseSpareCapacity();
}

// The buffer stays as large as recent frames need, so a stream of large frames reuses it
// instead of allocating (and faulting in) fresh memory for each; frames are copied out of it
// rather than handed over with it for the same reason. Once frames are much smaller than the
// buffer, the memory goes back.
void FrameCutter::releaseSpareCapacity() {
  const std::size_t capacity = buffer_.capacity();
  if (capacity <= kKeptCapacity) return;
  const std::size_t inUse = std::max(lastFrameSize_, buffer_.size());
  if (inUse > capacity / 4) return;
  std::string smaller;
  smaller.reserve(std::max(inUse * 2, kFirstCapacity));
  smaller.append(buffer_);
  buffer_.swap(smaller);
}

void FrameCutter::clear() {
  buffer_.clear();
  start_ = 0;
  scanFrom_ = 0;
  releaseSpareCapacity();
}

void FrameCutter::reset() {
  // A new connection: nothing of the old one's frames is worth keeping memory for.
  std::string().swap(buffer_);
  start_ = 0;
  scanFrom_ = 0;
  lastFrameSize_ = 0;
}

}  // namespace tovin
