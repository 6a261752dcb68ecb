#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Platform/Desktop/AudioCaptureDevices.hpp"
#include "Platform/Desktop/PulseConnection.hpp"

struct pa_stream;

namespace platform::desktop {

// The format a capture from `source` delivers: the source's own when it is one a PCM buffer
// holds (16-bit, 32-bit or float little-endian), else float at the source's rate and channels,
// which the server converts to.
CaptureFormat captureFormatOf(const PulseSource& source);

// A recording stream from one source of the server. Buffers are handed to the callbacks on the
// connection's thread as the server sends them (about every 10 ms). The stream does not follow
// its source elsewhere: when the source goes away, or the server does, `failed` is called once.
class PulseCaptureStream final : public CaptureStream {
 public:
  // Opens the stream and waits (up to the connection's request time-out) until the server has
  // accepted it. Throws platform::Error naming the source when it cannot be opened.
  PulseCaptureStream(std::shared_ptr<PulseConnection> connection, const PulseSource& source,
                     CaptureCallbacks callbacks);
  // Disconnects under the loop's lock: no callback runs once this returns.
  ~PulseCaptureStream() override;

  const CaptureFormat& format() const { return format_; }

 private:
  struct Callbacks;
  void close();
  void fail(const std::string& reason);

  std::shared_ptr<PulseConnection> connection_;
  std::string uid_;
  CaptureFormat format_;
  std::size_t bytesPerFrame_ = 0;
  CaptureCallbacks callbacks_;
  pa_stream* stream_ = nullptr;

  // Connection's thread only, or under the loop's lock.
  bool opened_ = false;
  bool failed_ = false;
  // The library's stream state, for the opening wait (guarded by the connection's waitMutex()).
  int state_ = 0;
};

}  // namespace platform::desktop
