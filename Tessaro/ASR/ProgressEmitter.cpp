/*
 * Keeps one current stream and replaces it lazily. Ending a session leaves the ended stream in
 * place with isActive_ still true; ensureSession later notices the end and swaps in a new stream.
 * The two private helpers expect the lock to be held and do not take it themselves.
 */
#include "Tessaro/ASR/ProgressEmitter.hpp"

#include <algorithm>

namespace tessaro {

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (streamStorage_ && streamStorage_->isEnded()) resetAndPrepareNextSession();
  return startSession();
}

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::currentStream() { return ensureSession(); }

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !streamStorage_) return;
  streamStorage_->yield(std::clamp(progress, 0.0, 1.0));  // an ended stream drops it
}

void ProgressEmitter::finishSession() {
  // A unique_lock, because ensureSession locks the same non-recursive mutex; calling it with the
  // lock still held would deadlock.
  std::unique_lock lock(mutex_);
  if (!isActive_) {
    lock.unlock();
    ensureSession();
    return;
  }
  if (streamStorage_) {
    streamStorage_->yield(1.0);
    streamStorage_->finish();
  }
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (streamStorage_) streamStorage_->fail(std::move(error));
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::startSession() {
  if (streamStorage_) return streamStorage_;
  streamStorage_ = std::make_shared<Stream>();
  isActive_ = true;
  streamStorage_->yield(0.0);  // every stream begins with 0
  return streamStorage_;
}

void ProgressEmitter::resetAndPrepareNextSession() {
  // The old stream must go first, since startSession returns any stream it finds instead of making
  // one.
  streamStorage_.reset();
  isActive_ = false;
  startSession();
}

}  // namespace tessaro
