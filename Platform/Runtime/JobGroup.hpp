#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "Platform/Runtime/ThreadPool.hpp"

namespace platform {

// The background jobs of one component. The component that starts jobs owns a group and runs
// them through it; before the component (or anything its jobs use) goes away, the group
// cancels them and waits for them, so no job ever outlives what it touches. Destroying the
// group does the same.
//
// Jobs get a stop token and must return soon after it is requested: every blocking wait in a
// job takes the token (MainLoop::sync with a token, Clock::sleepFor, HttpClient...), so that
// cancelAndWait() is bounded by the longest step a job takes between two looks at it.
class JobGroup {
 public:
  using Job = std::function<void(std::stop_token)>;

  // Jobs run on `executor`, which must outlive the group.
  explicit JobGroup(ThreadPool& executor);
  // cancelAndWait().
  ~JobGroup();
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  // Queues `job`. Once the group is closed, the job is destroyed without running and the
  // result is false.
  bool submit(Job job);

  // Closes the group: later submits are refused, every job's stop token is requested, jobs
  // that have not started are destroyed without running (on the calling thread), and the call
  // returns once every started job has returned. Called from one of the group's own jobs, it
  // waits for the others. Idempotent.
  void cancelAndWait();

  // Waits until no job is queued or running, without cancelling anything.
  void waitUntilIdle();

  // Jobs queued or running.
  std::size_t size() const;

  ThreadPool& executor() const { return executor_; }

 private:
  struct State;
  ThreadPool& executor_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
