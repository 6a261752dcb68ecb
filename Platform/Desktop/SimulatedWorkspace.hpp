#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Platform/Desktop/Workspace.hpp"

namespace platform::desktop {

// A workspace whose applications tests launch, activate and terminate. Each change posts the
// matching notification to the observers' queues.
class SimulatedWorkspace final : public Workspace {
 public:
  SimulatedWorkspace();
  ~SimulatedWorkspace() override;

  struct ApplicationSpec {
    std::string name;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::filesystem::path> bundleURL;
    // A given process id, as when the system reuses the id of a quit process; fresh otherwise.
    // Throws std::invalid_argument when a running application has it.
    std::optional<int> processIdentifier;
  };

  // Starts an application with a fresh process id (not yet in front); posts didLaunchApplication.
  RunningApplication launch(const std::string& name, std::optional<std::string> bundleIdentifier);
  // The same; `beforeNotify` runs with the new application before observers hear of it (the
  // simulated desktop gives it its Accessibility element there).
  RunningApplication launch(ApplicationSpec spec, const std::function<void(const RunningApplication&)>& beforeNotify = {});
  // Brings a running application to the front; posts didActivateApplication.
  // Throws std::invalid_argument for a pid that does not run.
  void activate(int pid);
  // Leaves no application in front (as when the last one hides); posts nothing.
  void clearFrontmost();
  // Ends an application; posts didTerminateApplication. The front one leaves nothing in front.
  void terminate(int pid);
  // Posts activeSpaceDidChange.
  void switchSpace();
  std::size_t observerCount() const;

  std::optional<RunningApplication> frontmostApplication() const override;
  std::vector<RunningApplication> runningApplications() const override;
  ObserverToken addObserver(WorkspaceNotification name, MainLoop& queue, Observer observer) override;
  void removeObserver(ObserverToken token) override;

 private:
  struct Registration;
  void notify(const WorkspaceEvent& event);

  mutable std::mutex mutex_;
  std::map<int, RunningApplication> applications_;
  std::optional<int> frontmost_;
  int nextPid_ = 1000;
  ObserverToken nextToken_ = 1;
  std::map<ObserverToken, std::shared_ptr<Registration>> observers_;
};

}  // namespace platform::desktop
