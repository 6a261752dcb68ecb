#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform {

// An unbounded, thread-safe channel: producers yield values and end it with finish() or
// fail(); one consumer takes values with the blocking next(). The termination callback runs
// once, on the thread that ends the stream (finish, fail, or cancel from the consumer side),
// and has returned before next() reports the end: a consumer that saw the end may rely on
// what the callback did, and may destroy the stream (the ending call no longer touches it).
template <typename T>
class AsyncStream {
 public:
  AsyncStream() = default;
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { terminate(nullptr); }

  // False once the stream has ended: the value is dropped.
  bool yield(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      values_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  void finish() { terminate(nullptr); }
  void fail(std::exception_ptr error) { terminate(std::move(error)); }
  // Consumer-side end: values not taken yet are dropped.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      values_.clear();
    }
    terminate(nullptr);
  }

  // The next value; nothing once the stream has finished and is drained; rethrows the error of
  // fail() after the values yielded before it; nothing when `stop` is requested while waiting.
  std::optional<T> next(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !values_.empty() || ended_; });
    if (!values_.empty()) {
      T value = std::move(values_.front());
      values_.pop_front();
      return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

  void onTermination(std::function<void()> callback) {
    bool runNow = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        runNow = true;
      } else {
        onTermination_ = std::move(callback);
      }
    }
    if (runNow && callback) callback();
  }

  bool isEnded() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // Closes the stream to producers, runs the callback, and only then lets the consumer see
  // the end.
  void terminate(std::exception_ptr error) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      callback = std::move(onTermination_);
    }
    if (callback) callback();
    // Woken under the lock: a consumer that sees the end may destroy the stream at once, so
    // nothing of it may be touched after the lock is let go.
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
    ready_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> values_;
  bool closed_ = false;  // no more values are taken
  bool ended_ = false;   // the consumer may see the end
  std::exception_ptr error_;
  std::function<void()> onTermination_;
};

}  // namespace platform
