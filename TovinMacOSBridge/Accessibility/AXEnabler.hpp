#pragma once

#include <set>
#include <string>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Runtime/MainLoop.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

// Asks Electron applications to expose their Accessibility tree by setting their application
// attribute "AXManualAccessibility" to true: those running when it is made, each one launched
// later, and the front application before every focused-text read. A process is switched on at
// most once successfully; a failed write is tried again on the next occasion.
//
// Thread rule: main thread only (construction, every call, and the workspace notifications it
// observes, which arrive on `mainLoop`); its sets therefore need no lock. The process keeps one,
// made by the focused-text reader on its first read.
class AXEnabler {
 public:
  AXEnabler(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility,
            platform::MainLoop& mainLoop, TovinLogger& logger = TovinLogger::shared());
  ~AXEnabler();
  AXEnabler(const AXEnabler&) = delete;
  AXEnabler& operator=(const AXEnabler&) = delete;

  void ensureAccessibilityEnabledForFrontmostApp();
  void ensureAccessibilityEnabled(const platform::desktop::RunningApplication& application);
  bool isElectronApp(const platform::desktop::RunningApplication& application);

  // Bundle ids known to be Electron applications; grows when the framework test finds another.
  const std::set<std::string>& electronBundleIDs() const { return electronBundleIDs_; }
  // Processes switched on; a process leaves when its application terminates.
  const std::set<int>& enabledApps() const { return enabledApps_; }

  // Debug lines are written only when true; nothing in the bridge sets it.
  bool isVerbose = false;

 private:
  void enableElectronAccessibilityIfNeeded(const platform::desktop::RunningApplication& application);
  void enableAccessibilityForRunningElectronApps();
  void appDidLaunch(const platform::desktop::WorkspaceEvent& event);
  void appDidTerminate(const platform::desktop::WorkspaceEvent& event);
  void logDebug(const std::string& message);

  platform::desktop::Workspace& workspace_;
  platform::desktop::Accessibility& accessibility_;
  std::set<std::string> electronBundleIDs_;
  TovinLogger& logger_;
  std::set<int> enabledApps_;
  std::vector<platform::desktop::Workspace::ObserverToken> observers_;
};

}  // namespace tovin
