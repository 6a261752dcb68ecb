#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovin {

// Cuts a received byte stream into frames at the delimiter "<||EOM||>". The bytes not yet cut
// (the start of the next frame) may not exceed the cap: exactly `maxBufferSize` pending bytes
// are accepted, one more is an overflow. The delimiter search resumes where the previous one
// stopped, so cutting stays linear in the stream's length however the bytes are split. The
// buffer grows with the frames (never beyond the cap) and is reused from frame to frame; it
// shrinks again when frames become much smaller than it.
class FrameCutter {
 public:
  static constexpr std::string_view delimiter = "<||EOM||>";
  static constexpr std::size_t defaultMaxBufferSize = 52428800;  // 50 MiB

  enum class Result {
    ok,        // every complete frame was handed out; the rest waits for more bytes
    stopped,   // `onFrame` asked to stop; the cutter must be reset before further use
    overflow,  // the pending bytes would exceed the cap; the rest of the block is dropped
  };

  // One cut frame (without its delimiter), valid during the sink's call.
  class Frame {
   public:
    std::string_view view() const { return view_; }
    // The frame's bytes as a string of its own.
    std::string take();

   private:
    friend class FrameCutter;
    explicit Frame(std::string_view view) : view_(view) {}
    std::string_view view_;
  };

  // Receives each frame in order. Returns false to stop cutting. Must not call back into the
  // cutter except through the frame.
  using FrameSink = std::function<bool(Frame& frame)>;

  explicit FrameCutter(std::size_t maxBufferSize = defaultMaxBufferSize) : maxBufferSize_(maxBufferSize) {}

  Result append(std::string_view block, const FrameSink& onFrame);
  // Forgets the pending bytes and gives the buffer's memory back (a new connection).
  void reset();

  // Bytes received and not yet cut into a frame.
  std::size_t pendingBytes() const { return buffer_.size() - start_; }
  // Memory the buffer holds, for tests and diagnostics.
  std::size_t reservedBytes() const { return buffer_.capacity(); }

 private:
  bool cutFrames(const FrameSink& onFrame);
  void compact();
  void clear();
  void reserveFor(std::size_t incoming);
  void releaseSpareCapacity();

  std::size_t maxBufferSize_;
  std::string buffer_;
  std::size_t start_ = 0;          // where the pending bytes begin in buffer_
  std::size_t scanFrom_ = 0;       // no delimiter starts in buffer_ before this offset
  std::size_t lastFrameSize_ = 0;  // the size of the frame cut last
};

}  // namespace tovin
