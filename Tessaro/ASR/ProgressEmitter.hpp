#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "Platform/Runtime/AsyncStream.hpp"

namespace tessaro {

// The progress of long transcriptions as a stream of fractions in [0, 1]: each stream (one
// session) begins with 0.0, carries the clamped reports in order and ends with 1.0 and a normal
// end (finishSession) or with an error (failSession). A serialised object: every operation
// holds the emitter's lock; callers may be on any thread, the consumer too.
//
// Once a stream has ended (finished, failed or cancelled by its consumer), the next stream is
// prepared when someone next asks for one (ensureSession, currentStream) instead of by a
// background job, so the emitter owns no thread; until then reports go to the ended stream and
// are lost, as they would while a reset is pending.
class ProgressEmitter {
 public:
  using Stream = platform::AsyncStream<double>;

  // The current stream, starting a session when there is none (or the last one has ended).
  std::shared_ptr<Stream> ensureSession();
  std::shared_ptr<Stream> currentStream();
  // Sends the value clamped to [0, 1] while a session is active; nothing otherwise.
  void report(double progress);
  // Active: sends 1.0 and ends the stream normally. Otherwise makes sure a stream exists.
  void finishSession();
  // Ends the current stream, if any, with `error`.
  void failSession(std::exception_ptr error);

  bool isActive() const;

 private:
  std::shared_ptr<Stream> startSession();  // lock held
  void resetAndPrepareNextSession();       // lock held

  mutable std::mutex mutex_;
  std::shared_ptr<Stream> streamStorage_;  // the stream, also the producer's handle
  bool isActive_ = false;
};

}  // namespace tessaro
