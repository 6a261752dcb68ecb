#include "TovinMacOSBridge/AppComponents.hpp"

#include "TovinMacOSBridge/KeyboardManager.hpp"
#include "TovinMacOSBridge/Messages/UnixSocketTransport.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderAudioRecorder.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderChangeApplier.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderClipboard.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderContextGatherer.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderOfflineASRManager.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderSelectedTextReader.hpp"
#include "TovinMacOSBridge/Placeholders/PlaceholderSystemAudioManager.hpp"

namespace tovin {

AppComponents AppComponents::standard(platform::MainLoop& loop, platform::desktop::Desktop& desktop) {
  AppComponents components;
  components.keyboardManager = [&loop, &desktop] {
    return std::make_shared<KeyboardManager>(loop, desktop.keyboardEventTap(), desktop.accessibility());
  };
  components.contextGatherer = [&desktop] { return std::make_shared<PlaceholderContextGatherer>(desktop.workspace()); };
  components.transport = [&loop] { return std::make_unique<UnixSocketTransport>(loop); };
  components.audioManager = [] { return std::make_shared<PlaceholderSystemAudioManager>(); };
  components.changeApplier = [](std::shared_ptr<IContextGatherer>) { return std::make_shared<PlaceholderChangeApplier>(); };
  components.audioRecorder = [] { return std::make_shared<PlaceholderAudioRecorder>(); };
  components.offlineASRManager = std::make_shared<PlaceholderOfflineASRManager>();
  components.clipboard = std::make_shared<PlaceholderClipboard>();
  components.selectedTextReader = std::make_shared<PlaceholderSelectedTextReader>(desktop.workspace());
  return components;
}

}  // namespace tovin
