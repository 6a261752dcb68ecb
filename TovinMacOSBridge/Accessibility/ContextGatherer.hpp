#pragma once

#include <functional>
#include <memory>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/Coroutines.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "Platform/Runtime/JobGroup.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "TovinMacOSBridge/Accessibility/ActiveAppService.hpp"
#include "TovinMacOSBridge/Accessibility/EditorFileCollector.hpp"
#include "TovinMacOSBridge/Accessibility/SlackUserCollector.hpp"
#include "TovinMacOSBridge/Accessibility/TextScrapingService.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"
#include "TovinMacOSBridge/Types.hpp"

namespace tovin {

// The handle of one context gathering that runs in the background. Copies share the outcome.
class ContextTask {
 public:
  using Completion = std::function<void(const Context&)>;

  ContextTask();

  bool isReady() const;
  // Blocks until the context is ready. Never on the main thread (the gathering waits for it),
  // nor on a worker of the gatherer's pool (the gathering may be queued behind the waiter).
  Context get() const;
  // Calls `completion` once with the context: on the gathering's thread when it finishes, or
  // at once on the calling thread when it already has.
  void onCompletion(Completion completion) const;
  // Resumes the awaiting coroutine on `loop` with the context.
  platform::Awaitable<Context> value(platform::MainLoop& loop) const;

  // Called once by the gathering.
  void complete(Context context) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Assembles the Context that push-to-talk reports, from the front application, its focused
// text and (on request) the editor and chat collectors. It reads nothing itself and keeps no
// state between calls.
//
// Thread rule: getContext() may be called from any thread; the gathering runs on `pool` and
// blocks one worker for up to 250 ms on a browser's page host and for one step on the main
// loop, so no caller may wait for a ContextTask while holding the main loop.
//
// Lifetime: the gatherer owns its gatherings. Destroying it (on any thread, the main loop's
// included) cancels them and waits for those running; a gathering that never ran completes
// its task with emptyContext(). The desktop and the loop must outlive the gatherer.
class ContextGatherer {
 public:
  ContextGatherer(platform::desktop::Desktop& desktop, platform::MainLoop& mainLoop,
                  platform::Clock& clock = platform::Clock::system(),
                  platform::ThreadPool& pool = platform::ThreadPool::shared(),
                  TovinLogger& logger = TovinLogger::shared());
  ~ContextGatherer();
  ContextGatherer(const ContextGatherer&) = delete;
  ContextGatherer& operator=(const ContextGatherer&) = delete;

  // Set once by the application delegate; no operation of the gatherer calls it (contexts are
  // delivered as results of getContext). Main-thread state.
  std::function<void(const Context&)> onContextUpdate;

  // Starts a gathering and returns at once. `app`: the full active-application lookup (name,
  // browser page host); `axTexts`: run the editor and chat collectors.
  ContextTask getContext(bool app, bool axTexts);

  // Cancels the gatherings and waits for those running; later ones yield emptyContext() at once.
  void cancelGatherings() { gatherings_.cancelAndWait(); }

  bool getCanPaste() const { return true; }
  // Declared beside getCanPaste(); nothing in the bridge asks it.
  bool isPasteMenuItemEnabled() const { return true; }

  // What a gathering yields once its gatherer has gone: no application, no text, canPaste false.
  static Context emptyContext();

 private:
  Context gather(bool app, bool axTexts, std::stop_token stop);

  platform::desktop::Workspace& workspace_;
  ActiveAppService activeAppService_;
  TextScrapingService textScrapingService_;
  EditorFileCollector editorFileCollector_;
  SlackUserCollector slackUserCollector_;
  // Last: the gatherings end before the services they use.
  platform::JobGroup gatherings_;
};

}  // namespace tovin
