/*
 * Finds Electron applications and writes the manual-accessibility attribute to each process, once
 * per process id. Startup scan, launch notifications and the public ensure calls all lead into
 * enableElectronAccessibilityIfNeeded, which skips processes already switched on, asks
 * isElectronApp, writes, and records the id on success. Two sets carry the state: bundle ids known
 * to be Electron, which grows, and process ids switched on, which shrinks when an application
 * terminates.
 */
#include "TovinMacOSBridge/Accessibility/AXEnabler.hpp"

#include <filesystem>
#include <system_error>

namespace tovin {
namespace {

using platform::desktop::AXError;
using platform::desktop::RunningApplication;
using platform::desktop::WorkspaceEvent;
using platform::desktop::WorkspaceNotification;

// Starting value for each enabler's own set, which is a copy and grows without changing this one.
// An id listed here counts as Electron without a look at the disk.
const std::set<std::string> knownElectronBundleIDs = {
    "com.microsoft.VSCode",  "com.microsoft.VSCodeInsiders",   "com.visualstudio.code", "com.slack.slack",
    "com.tinyspeck.slackmacgap", "com.microsoft.teams",        "com.hnc.Discord",       "com.figma.Desktop",
    "com.notion.id",         "com.obsidian.md",                "com.spotify.client",    "com.github.GitHubClient",
    "com.postmanlabs.mac",   "com.brave.Browser",              "com.microsoft.edgemac", "com.operasoftware.Opera",
    "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf",
};

std::string bundleIdOrUnknown(const RunningApplication& application) {
  return application.bundleIdentifier.value_or("unknown");
}

}  // namespace

AXEnabler::AXEnabler(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility,
                     platform::MainLoop& mainLoop, TovinLogger& logger)
    : workspace_(workspace), accessibility_(accessibility), electronBundleIDs_(knownElectronBundleIDs), logger_(logger) {
  enableAccessibilityForRunningElectronApps();
  // The callbacks capture `this`, so the object must stay at one address while they are
  // registered; the class is not copyable for that reason too.
  observers_.push_back(workspace_.addObserver(WorkspaceNotification::didLaunchApplication, mainLoop,
                                              [this](const WorkspaceEvent& event) { appDidLaunch(event); }));
  // A quit process is forgotten, so that a new process that reuses its id gets switched on too.
  observers_.push_back(workspace_.addObserver(WorkspaceNotification::didTerminateApplication, mainLoop,
                                              [this](const WorkspaceEvent& event) { appDidTerminate(event); }));
}

// Without the removal, a later notification would call into a destroyed object.
AXEnabler::~AXEnabler() {
  for (const auto token : observers_) workspace_.removeObserver(token);
}

void AXEnabler::ensureAccessibilityEnabledForFrontmostApp() {
  if (auto front = workspace_.frontmostApplication()) ensureAccessibilityEnabled(*front);
}

void AXEnabler::ensureAccessibilityEnabled(const RunningApplication& application) {
  enableElectronAccessibilityIfNeeded(application);
}

// The set lookup comes first because it avoids the disk. An application without a bundle id can
// still be recognised by its framework folder, but one with neither a known id nor a bundle URL
// counts as not Electron.
bool AXEnabler::isElectronApp(const RunningApplication& application) {
  if (application.bundleIdentifier && electronBundleIDs_.contains(*application.bundleIdentifier)) return true;
  if (!application.bundleURL) return false;
  std::error_code error;
  // The error_code overload turns a failed file query into false instead of an exception, so an
  // unreadable bundle also counts as not Electron.
  if (!std::filesystem::exists(*application.bundleURL / "Contents/Frameworks/Electron Framework.framework", error)) {
    return false;
  }
  // Remembering the id spares the next process of this application the disk test.
  if (application.bundleIdentifier) electronBundleIDs_.insert(*application.bundleIdentifier);
  return true;
}

void AXEnabler::enableElectronAccessibilityIfNeeded(const RunningApplication& application) {
  const int pid = application.processIdentifier;
  if (enabledApps_.contains(pid) || !isElectronApp(application)) return;
  const auto name = bundleIdOrUnknown(application);
  logDebug("Trying to AX Enable for: " + name);
  const auto element = accessibility_.applicationElement(pid);
  const auto result = accessibility_.setAttributeValue(element, platform::desktop::ax::manualAccessibility, true);
  if (result == AXError::success) {
    // Recorded only after a successful write: an id entered earlier would make the test at the top
    // skip the retry.
    enabledApps_.insert(pid);
    logDebug("Enabled accessibility for Electron app: " + name + " (PID: " + std::to_string(pid) + ")");
    return;
  }
  const auto code = static_cast<std::int32_t>(result);
  // cannotComplete stays out of the error log, since an application that is busy or still starting
  // can return it; other codes are logged as errors.
  if (result != AXError::cannotComplete) logger_.error("AX enable failed (" + std::to_string(code) + ")");
  logDebug("Failed to enable accessibility for " + name + ": " + std::to_string(code));
}

void AXEnabler::enableAccessibilityForRunningElectronApps() {
  for (const auto& application : workspace_.runningApplications()) enableElectronAccessibilityIfNeeded(application);
}

void AXEnabler::appDidLaunch(const WorkspaceEvent& event) {
  if (event.application) enableElectronAccessibilityIfNeeded(*event.application);
}

void AXEnabler::appDidTerminate(const WorkspaceEvent& event) {
  if (event.application) enabledApps_.erase(event.application->processIdentifier);
}

void AXEnabler::logDebug(const std::string& message) {
  // Callers build the message before this test, so switching the flag off saves the write, not the
  // string work.
  if (isVerbose) logger_.debug("[ElectronAccessibility] " + message);
}

}  // namespace tovin
