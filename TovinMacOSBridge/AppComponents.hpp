#pragma once

#include <functional>
#include <memory>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/Audio/AudioRecorderProtocol.hpp"
#include "TovinMacOSBridge/Audio/IOfflineASRManager.hpp"
#include "TovinMacOSBridge/Audio/ISystemAudioManager.hpp"
#include "TovinMacOSBridge/Insertion/ChangeApplier.hpp"
#include "TovinMacOSBridge/Insertion/IClipboard.hpp"
#include "TovinMacOSBridge/Accessibility/IContextGatherer.hpp"
#include "TovinMacOSBridge/Keyboard/IKeyboardManager.hpp"
#include "TovinMacOSBridge/Accessibility/ISelectedTextReader.hpp"
#include "TovinMacOSBridge/Messages/MessageTransport.hpp"

namespace tovin {

// How the application delegate builds its components. The delegate calls the builders in its
// construction order; the shared objects (offline manager, clipboard, selection reader) live
// for the process and are handed in whole. Tests replace any of them.
struct AppComponents {
  std::function<std::shared_ptr<IKeyboardManager>()> keyboardManager;
  std::function<std::shared_ptr<IContextGatherer>()> contextGatherer;
  // The transport the message broker runs over: the bridge's Unix socket.
  std::function<std::unique_ptr<MessageTransport>()> transport;
  std::function<std::shared_ptr<ISystemAudioManager>()> audioManager;
  std::function<std::shared_ptr<ChangeApplier>(std::shared_ptr<IContextGatherer>)> changeApplier;
  std::function<std::shared_ptr<AudioRecorderProtocol>()> audioRecorder;
  std::shared_ptr<IOfflineASRManager> offlineASRManager;
  std::shared_ptr<IClipboard> clipboard;
  std::shared_ptr<ISelectedTextReader> selectedTextReader;

  // The components of the bridge executable on `desktop`: the socket transport, the keyboard
  // manager, the microphone recorder and background-audio muting on the desktop's devices, and
  // the process's offline transcription manager. `contextClock` times the context gatherer's
  // limits (the browser page host's 250 ms); the loop's clock when none is given.
  static AppComponents standard(platform::MainLoop& loop, platform::desktop::Desktop& desktop,
                                platform::Clock* contextClock = nullptr);
};

}  // namespace tovin
