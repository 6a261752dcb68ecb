#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tovin {

// Cuts a received byte stream into frames at the delimiter "<||EOM||>". The bytes not yet cut
// (the start of the next frame) may not exceed the cap: exactly `maxBufferSize` pending bytes
// are accepted, one more is an overflow. The delimiter search resumes where the previous one
// stopped, so cutting stays linear in the stream's length however the bytes are split.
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
    // The frame's bytes as a string; a frame that fills the whole buffer hands the buffer
    // over instead of copying it (the common case for one large frame); view() is empty then.
    std::string take();

   private:
    friend class FrameCutter;
    Frame(FrameCutter& cutter, std::string_view view, bool wholeBuffer) : cutter_(cutter), view_(view), wholeBuffer_(wholeBuffer) {}
    FrameCutter& cutter_;
    std::string_view view_;
    bool wholeBuffer_;
  };

  // Receives each frame in order. Returns false to stop cutting. Must not call back into the
  // cutter except through the frame.
  using FrameSink = std::function<bool(Frame& frame)>;

  explicit FrameCutter(std::size_t maxBufferSize = defaultMaxBufferSize) : maxBufferSize_(maxBufferSize) {}

  Result append(std::string_view block, const FrameSink& onFrame);
  void reset();

  // Bytes received and not yet cut into a frame.
  std::size_t pendingBytes() const { return buffer_.size() - start_; }

 private:
  bool cutFrames(const FrameSink& onFrame);
  void compact();
  void reserveFor(std::size_t incoming);

  std::size_t maxBufferSize_;
  std::string buffer_;
  std::size_t start_ = 0;     // where the pending bytes begin in buffer_
  std::size_t scanFrom_ = 0;  // no delimiter starts in buffer_ before this offset
};

}  // namespace tovin
