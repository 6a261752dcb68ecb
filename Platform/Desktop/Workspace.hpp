#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/MainLoop.hpp"

namespace platform::desktop {

// An application process as the workspace lists it.
struct RunningApplication {
  std::string localizedName;
  std::optional<std::string> bundleIdentifier;
  int processIdentifier = 0;
  // Where the application's bundle lies on disk, when known.
  std::optional<std::filesystem::path> bundleURL;

  bool operator==(const RunningApplication&) const = default;
};

enum class WorkspaceNotification {
  didActivateApplication,  // another application became the front-most one
  didLaunchApplication,
  didTerminateApplication,
  activeSpaceDidChange,    // the user switched spaces (a full-screen window is a space of its own)
};

struct WorkspaceEvent {
  WorkspaceNotification name;
  // The application concerned; absent for activeSpaceDidChange.
  std::optional<RunningApplication> application;
};

// The shared workspace: which applications run, which one is in front, and notifications when
// that changes. Safe to call from any thread.
class Workspace {
 public:
  using ObserverToken = std::uint64_t;
  using Observer = std::function<void(const WorkspaceEvent&)>;

  virtual ~Workspace() = default;

  virtual std::optional<RunningApplication> frontmostApplication() const = 0;
  virtual std::vector<RunningApplication> runningApplications() const = 0;

  // Delivers every later `name` notification to `observer` through `queue` (posted, never
  // inline), until removeObserver(). A notification already queued for a removed observer is
  // not delivered.
  virtual ObserverToken addObserver(WorkspaceNotification name, MainLoop& queue, Observer observer) = 0;
  virtual void removeObserver(ObserverToken token) = 0;
};

}  // namespace platform::desktop
