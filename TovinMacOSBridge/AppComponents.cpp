/*
 * Assembles the production set of components for the application delegate. Most entries are
 * builders that run only when the delegate calls them, while the offline manager, clipboard and
 * selection reader are made or fetched at once. Thin adapters put the concrete gatherer, clipboard
 * and paste applier behind the interfaces the delegate knows. Pasting, copying and the selection
 * reader all work through one clipboard and one keyboard simulator, held together in a shared
 * bundle that stays alive while one of its users does.
 */
#include "TovinMacOSBridge/AppComponents.hpp"

#include <iostream>

#include "TovinMacOSBridge/Accessibility/SelectedTextReader.hpp"
#include "TovinMacOSBridge/Insertion/Clipboard.hpp"
#include "TovinMacOSBridge/Accessibility/ContextGatherer.hpp"
#include "TovinMacOSBridge/Keyboard/KeyboardManager.hpp"
#include "TovinMacOSBridge/Insertion/KeyboardSimulator.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "TovinMacOSBridge/Insertion/PasteChangeApplier.hpp"
#include "TovinMacOSBridge/Audio/AVCaptureAudioRecorder.hpp"
#include "TovinMacOSBridge/Audio/OfflineASRManager.hpp"
#include "TovinMacOSBridge/SystemAudioManager.hpp"

namespace tovin {

namespace {

// The components as the application delegate sees them. Each adapter shares ownership of what
// it forwards to, so the process-wide objects live as long as any user.

class GathererComponent final : public IContextGatherer {
 public:
  explicit GathererComponent(std::shared_ptr<ContextGatherer> gatherer) : gatherer_(std::move(gatherer)) {}
  ContextTask getContext(bool app, bool axTexts) override { return gatherer_->getContext(app, axTexts); }
  void cancelGatherings() override { gatherer_->cancelGatherings(); }
  void setOnContextUpdate(std::function<void(const Context&)> callback) override {
    gatherer_->onContextUpdate = std::move(callback);
  }

 private:
  std::shared_ptr<ContextGatherer> gatherer_;
};

class ClipboardComponent final : public IClipboard {
 public:
  explicit ClipboardComponent(std::shared_ptr<Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  bool avoidHistory() const override { return clipboard_->avoidHistory(); }
  void setAvoidHistory(bool avoidHistory) override { clipboard_->setAvoidHistory(avoidHistory); }
  platform::Awaitable<void> copy(std::string text) override { return clipboard_->copy(std::move(text)); }

 private:
  std::shared_ptr<Clipboard> clipboard_;
};

class PasteComponent final : public ChangeApplier {
 public:
  PasteComponent(std::unique_ptr<PasteChangeApplier> applier, std::shared_ptr<void> keepAlive)
      : applier_(std::move(applier)), keepAlive_(std::move(keepAlive)) {}
  platform::Awaitable<bool> insert(std::string text) override { return applier_->insert(std::move(text)); }

 private:
  std::unique_ptr<PasteChangeApplier> applier_;
  // Held as void because only its lifetime matters here; the shared pointer still remembers how to
  // destroy the real object.
  std::shared_ptr<void> keepAlive_;  // the clipboard and keyboard simulator it uses
};

// The process's one keyboard simulator and clipboard.
struct InsertionServices {
  InsertionServices(platform::MainLoop& loop, platform::desktop::Desktop& desktop)
      : keyboard(desktop.accessibility(), desktop.keyEventPoster(), desktop.keyboardLayouts()),
        clipboard(std::make_shared<Clipboard>(loop, desktop.pasteboard(), keyboard)) {}
  // Declared before the clipboard because members are initialised in declaration order and the
  // clipboard is constructed with this simulator.
  KeyboardSimulator keyboard;
  std::shared_ptr<Clipboard> clipboard;
};

}  // namespace

AppComponents AppComponents::standard(platform::MainLoop& loop, platform::desktop::Desktop& desktop,
                                      platform::Clock* contextClock) {
  auto insertion = std::make_shared<InsertionServices>(loop, desktop);
  // Points at the clipboard but shares ownership of the whole bundle, so whoever holds it also
  // keeps the keyboard simulator that the clipboard was built with.
  auto clipboard = std::shared_ptr<Clipboard>(insertion, insertion->clipboard.get());
  AppComponents components;
  // The builders keep references to the loop and the desktop, so both must outlive the returned
  // components.
  components.keyboardManager = [&loop, &desktop] {
    return std::make_shared<KeyboardManager>(loop, desktop.keyboardEventTap(), desktop.accessibility());
  };
  // Bound to the clock itself, so the builder below may still use it after this function has
  // returned, as long as that clock exists.
  platform::Clock& gathererClock = contextClock ? *contextClock : loop.clock();
  components.contextGatherer = [&loop, &desktop, &gathererClock] {
    return std::make_shared<GathererComponent>(std::make_shared<ContextGatherer>(desktop, loop, gathererClock));
  };
  components.transport = [&loop] { return std::make_unique<UnixSocketTransport>(loop); };
  components.audioManager = [&desktop] { return SystemAudioManager::create(desktop.outputAudioDevice()); };
  components.changeApplier = [&loop, insertion](std::shared_ptr<IContextGatherer> gatherer) {
    // The applier reads the light context before and after pasting, off the main loop.
    auto readContext = [gatherer, &loop]() -> platform::Awaitable<Context> {
      // The coroutine reaches its captures through the closure, so the closure must outlive a read
      // in progress.
      co_return co_await gatherer->getContext(false, false).value(loop);
    };
    // The applier is given the bundle's own clipboard and simulator; the adapter below takes a
    // share of the bundle along with it.
    auto applier = std::make_unique<PasteChangeApplier>(readContext, *insertion->clipboard, insertion->keyboard, loop);
    return std::make_shared<PasteComponent>(std::move(applier), insertion);
  };
  components.audioRecorder = [&loop, &desktop] {
    return AVCaptureAudioRecorder::create(loop, desktop.audioCaptureDevices());
  };
  components.offlineASRManager = OfflineASRManager::shared();
  components.clipboard = std::make_shared<ClipboardComponent>(clipboard);
  // The reader gets the concrete clipboard, not the adapter handed to the delegate; both lead to
  // the same object.
  components.selectedTextReader =
      std::make_shared<SelectedTextReader>(desktop.workspace(), desktop.accessibility(), loop, clipboard, std::cout);
  return components;
}

}  // namespace tovin
