#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace platform {

// A small fixed pool of worker threads for background jobs. Jobs get a stop token that is
// requested by cancel() on their handle or when the pool shuts down. Components run their jobs
// through a JobGroup they own, which cancels and waits for them before the component goes.
class ThreadPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  class Handle {
   public:
    Handle() = default;
    void cancel() { source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }

   private:
    friend class ThreadPool;
    explicit Handle(std::stop_source source) : source_(std::move(source)) {}
    std::stop_source source_{std::nostopstate};
  };

  explicit ThreadPool(std::size_t threads, std::string name = "pool");
  // Requests stop of every job, runs none that has not started, joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  Handle submit(Job job);
  void submit(std::function<void()> job);

  // The process-wide pool for short dictation work that the user waits for (context
  // gathering, the correction copy): 4 workers.
  static ThreadPool& shared();
  // The process-wide pool for long blocking model work (model downloads, loads and
  // transcription), so that it never holds up the short work: 4 workers (a model switch runs
  // three tasks that share one download).
  static ThreadPool& modelWork();

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace platform
