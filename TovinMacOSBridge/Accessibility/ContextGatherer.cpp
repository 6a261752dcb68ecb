/*
 * Runs context gatherings on a thread pool and hands each outcome to its waiters through a shared
 * state that is written once. getContext queues a job and returns a ContextTask at once; the job
 * calls gather, and complete then stores the context, wakes blocked get callers and runs the
 * registered callbacks. A coroutine awaiting value is one such callback, which posts its
 * resumption to the main loop.
 */
#include "TovinMacOSBridge/Accessibility/ContextGatherer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Text/Unicode.hpp"

namespace tovin {

// ---- ContextTask

struct ContextTask::State {
  mutable std::mutex mutex;
  std::condition_variable ready;
  // Goes from empty to set once and is not modified after that, so complete can read it unlocked
  // while running callbacks.
  std::optional<Context> context;
  std::vector<Completion> completions;
};

namespace {

// Not a coroutine itself (GCC 12 mishandles lambda captures inside co_await expressions).
platform::Awaitable<void> resumeOnCompletion(const ContextTask& task, platform::MainLoop& loop,
                                             std::shared_ptr<std::optional<Context>> result) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [task, &loop, result](auto handler) {
        // The handler is move-only, while std::function needs a copyable callable, so the callback
        // shares it through a pointer.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        task.onCompletion([&loop, result, resume](const Context& context) {
          *result = context;
          // The callback may run on a pool thread, or inside onCompletion when the context is
          // already there; posting makes the coroutine continue on the loop in both cases.
          asio::post(loop.executor(), [resume] { std::move (*resume)(); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

ContextTask::ContextTask() : state_(std::make_shared<State>()) {}

bool ContextTask::isReady() const {
  std::lock_guard lock(state_->mutex);
  return state_->context.has_value();
}

Context ContextTask::get() const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wake-ups and a context stored before the wait began.
  state_->ready.wait(lock, [&] { return state_->context.has_value(); });
  return *state_->context;
}

void ContextTask::onCompletion(Completion completion) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->context) {
    state_->completions.push_back(std::move(completion));
    return;
  }
  // Copying and unlocking first lets the callback use this same task without deadlocking on the
  // mutex.
  const auto context = *state_->context;
  lock.unlock();
  completion(context);
}

platform::Awaitable<Context> ContextTask::value(platform::MainLoop& loop) const {
  auto result = std::make_shared<std::optional<Context>>();
  co_await resumeOnCompletion(*this, loop, result);
  // The optional holds this coroutine's own copy, so moving out of it leaves the shared context
  // intact for other waiters.
  co_return std::move(**result);
}

void ContextTask::complete(Context context) const {
  std::vector<Completion> completions;
  {
    std::lock_guard lock(state_->mutex);
    // The first context wins: after a normal gathering, the empty one sent by the TaskCompletion
    // destructor stops here.
    if (state_->context) return;
    state_->context = std::move(context);
    // Taken under the same lock that sets the context, so a callback registered concurrently is
    // either in this list or sees the context and runs at once, never both or neither.
    completions.swap(state_->completions);
  }
  state_->ready.notify_all();
  for (auto& completion : completions) completion(*state_->context);
}

// ---- ContextGatherer

ContextGatherer::ContextGatherer(platform::desktop::Desktop& desktop, platform::MainLoop& mainLoop,
                                 platform::Clock& clock, platform::ThreadPool& pool, TovinLogger& logger)
    : workspace_(desktop.workspace()),
      activeAppService_(desktop.workspace(), desktop.accessibility(), clock, logger),
      textScrapingService_(desktop.workspace(), desktop.accessibility(), mainLoop, logger),
      editorFileCollector_(desktop.workspace(), desktop.accessibility()),
      slackUserCollector_(desktop.workspace(), desktop.accessibility(), clock, logger),
      gatherings_(pool) {}

ContextGatherer::~ContextGatherer() { gatherings_.cancelAndWait(); }

Context ContextGatherer::emptyContext() {
  Context context;
  context.selectionStart = -1;
  context.selectionEnd = -1;
  context.canPaste = false;
  return context;
}

namespace {

// A task whose gathering is dropped unrun (its gatherer went first) still completes: with the
// empty context. Completing twice is a no-op.
struct TaskCompletion {
  explicit TaskCompletion(ContextTask pending) : task(std::move(pending)) {}
  TaskCompletion(const TaskCompletion&) = delete;
  ContextTask task;
  ~TaskCompletion() { task.complete(ContextGatherer::emptyContext()); }
};

}  // namespace

ContextTask ContextGatherer::getContext(bool app, bool axTexts) {
  ContextTask task;
  auto completion = std::make_shared<TaskCompletion>(task);
  gatherings_.submit([this, app, axTexts, completion = std::move(completion)](std::stop_token stop) {
    // Returning without a result is enough: releasing the last reference to completion delivers
    // the empty context.
    if (stop.stop_requested()) return;
    completion->task.complete(gather(app, axTexts, stop));
  });
  return task;
}

Context ContextGatherer::gather(bool app, bool axTexts, std::stop_token stop) {
  ActiveAppInfo application;
  if (app) {
    application = activeAppService_.getActiveAppInfo();
  } else if (const auto front = workspace_.frontmostApplication()) {
    // Without the full lookup only the bundle identifier is filled in; the name keeps its default,
    // so the editor support test depends on the identifier.
    application.bundleId = front->bundleIdentifier;
  }
  // A cancelled gathering (its gatherer is going) stops between the steps.
  if (stop.stop_requested()) return emptyContext();
  const auto text = textScrapingService_.getText(application.bundleId, application.name, stop);
  if (stop.stop_requested()) return emptyContext();

  // Other applications' texts may hold malformed UTF-8, which the wire cannot carry.
  using platform::text::toValidUtf8;
  Context context;
  context.activeApplication = toValidUtf8(application.name);
  if (application.bundleId) context.activeApplicationBundleId = toValidUtf8(*application.bundleId);
  context.textFieldContent = toValidUtf8(text.content);
  context.selectionStart = text.selectionRange.start;
  context.selectionEnd = text.selectionRange.end;
  context.canPaste = getCanPaste();
  if (text.focusedElementDescription) context.focusedElementDescription = toValidUtf8(*text.focusedElementDescription);
  if (!axTexts) return context;

  if (auto editor = editorFileCollector_.collectOpenFileNamesIfSupported(application.name, application.bundleId)) {
    // An absent result leaves the field at its default, so an unsupported application still yields
    // a usable context.
    context.axTexts = std::move(editor->texts);
  }
  if (auto chat = slackUserCollector_.collectSlackUsersIfSupported(application.name, application.bundleId)) {
    context.slackUsers = std::move(chat->users);
  }
  return context;
}

}  // namespace tovin
