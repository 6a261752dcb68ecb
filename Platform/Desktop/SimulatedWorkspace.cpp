/*
 * Keeps a table of running applications, the pid of the front one and the registered observers
 * under one mutex. Each change is made under the lock, which is then released before notify()
 * takes it again to collect matching observers and posts the event to their queues. Observers
 * therefore run later, on their own queue, and may find that the workspace has moved on since the
 * event they receive.
 */
#include "Platform/Desktop/SimulatedWorkspace.hpp"

#include <atomic>
#include <stdexcept>

namespace platform::desktop {

// Shared by the observer table and the queued deliveries, so it outlives its removal until the
// last delivery has gone. The queue is a bare pointer, and its MainLoop must outlive the
// registration.
struct SimulatedWorkspace::Registration {
  WorkspaceNotification name;
  MainLoop* queue;
  Observer observer;
  // Cleared on removal, so deliveries already queued are skipped.
  std::atomic<bool> active{true};
};

SimulatedWorkspace::SimulatedWorkspace() = default;
SimulatedWorkspace::~SimulatedWorkspace() = default;

RunningApplication SimulatedWorkspace::launch(const std::string& name, std::optional<std::string> bundleIdentifier) {
  return launch(ApplicationSpec{name, std::move(bundleIdentifier), std::nullopt, std::nullopt});
}

RunningApplication SimulatedWorkspace::launch(ApplicationSpec spec,
                                              const std::function<void(const RunningApplication&)>& beforeNotify) {
  RunningApplication application;
  {
    std::lock_guard lock(mutex_);
    const int pid = spec.processIdentifier.value_or(nextPid_);
    // Refused before anything changes, so a failed launch leaves the table and the pid counter as
    // they were.
    if (applications_.contains(pid)) throw std::invalid_argument("pid " + std::to_string(pid) + " is already running");
    if (!spec.processIdentifier) ++nextPid_;
    application = RunningApplication{std::move(spec.name), std::move(spec.bundleIdentifier), pid,
                                     std::move(spec.bundleURL)};
    applications_.emplace(application.processIdentifier, application);
  }
  // Runs without the lock, so it may call back into the workspace, where the application is
  // already listed. If it throws, the application stays listed and no notification is posted.
  if (beforeNotify) beforeNotify(application);
  notify({WorkspaceNotification::didLaunchApplication, application});
  return application;
}

void SimulatedWorkspace::activate(int pid) {
  RunningApplication application;
  {
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    if (it == applications_.end()) throw std::invalid_argument("no running application with pid " + std::to_string(pid));
    application = it->second;
    // Set only for a pid found in the table. Activating the application already in front posts the
    // notification again.
    frontmost_ = pid;
  }
  notify({WorkspaceNotification::didActivateApplication, application});
}

void SimulatedWorkspace::clearFrontmost() {
  std::lock_guard lock(mutex_);
  frontmost_.reset();
}

void SimulatedWorkspace::terminate(int pid) {
  RunningApplication application;
  {
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    // An unknown pid is ignored here, whereas activate() throws.
    if (it == applications_.end()) return;
    application = it->second;
    applications_.erase(it);
    // Keeps the front pid pointing at a listed application, which frontmostApplication() relies on
    // when it calls at().
    if (frontmost_ == pid) frontmost_.reset();
  }
  notify({WorkspaceNotification::didTerminateApplication, application});
}

void SimulatedWorkspace::switchSpace() { notify({WorkspaceNotification::activeSpaceDidChange, std::nullopt}); }

std::size_t SimulatedWorkspace::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

std::optional<RunningApplication> SimulatedWorkspace::frontmostApplication() const {
  std::lock_guard lock(mutex_);
  if (!frontmost_) return std::nullopt;
  return applications_.at(*frontmost_);
}

std::vector<RunningApplication> SimulatedWorkspace::runningApplications() const {
  std::lock_guard lock(mutex_);
  std::vector<RunningApplication> result;
  // The map yields the applications in order of pid, not of launch.
  for (const auto& [pid, application] : applications_) result.push_back(application);
  return result;
}

Workspace::ObserverToken SimulatedWorkspace::addObserver(WorkspaceNotification name, MainLoop& queue,
                                                         Observer observer) {
  auto registration = std::make_shared<Registration>();
  registration->name = name;
  registration->queue = &queue;
  registration->observer = std::move(observer);
  std::lock_guard lock(mutex_);
  ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(registration));
  return token;
}

void SimulatedWorkspace::removeObserver(ObserverToken token) {
  std::lock_guard lock(mutex_);
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  // Deliveries still queued check this flag and do nothing. An observer call that has already
  // begun is not waited for.
  it->second->active = false;
  observers_.erase(it);
}

void SimulatedWorkspace::notify(const WorkspaceEvent& event) {
  // Copying the pointers lets the posting happen without the lock; an observer removed in between
  // is still skipped through its flag.
  std::vector<std::shared_ptr<Registration>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, registration] : observers_) {
      if (registration->name == event.name) targets.push_back(registration);
    }
  }
  for (auto& registration : targets) {
    registration->queue->post([registration, event] {
      if (registration->active) registration->observer(event);
    });
  }
}

}  // namespace platform::desktop
