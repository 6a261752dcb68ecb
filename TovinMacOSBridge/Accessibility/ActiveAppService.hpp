#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"
#include "Platform/Runtime/Clock.hpp"
#include "Platform/Runtime/ThreadPool.hpp"
#include "TovinMacOSBridge/TovinLogger.hpp"

namespace tovin {

struct ActiveAppInfo {
  // The localized name; for a web browser whose page host arrived in time: name, ": ", host.
  std::string name;
  std::optional<std::string> bundleId;
  bool operator==(const ActiveAppInfo&) const = default;
};

// Which application is in front, and for a web browser the host of the page it shows, read from
// the browser's Accessibility tree on a background thread within a time limit.
//
// Thread rule: getActiveAppInfo() runs on the context gatherer's background thread and blocks
// it for at most urlLookupTimeoutMs while the page host is looked up. The service holds no
// mutable state.
class ActiveAppService {
 public:
  static const std::vector<std::string> browserIdentifiers;
  static constexpr int urlLookupTimeoutMs = 250;

  // `clock` measures the page-host time limit.
  ActiveAppService(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility,
                   platform::Clock& clock = platform::Clock::system(), TovinLogger& logger = TovinLogger::shared());
  // Waits for page-host lookups that are still running (they outlive their time limit).
  ~ActiveAppService();

  ActiveAppInfo getActiveAppInfo();
  bool isWebBrowser(const std::optional<std::string>& bundleIdentifier);

  // The host of a web address without one leading "www."; absent when the address does not
  // parse or has no host. Nothing else is normalised (case, port, path).
  static std::optional<std::string> extractHostFromURL(const std::string& address);
  // The first http or https address in a text.
  static std::optional<std::string> extractURLFromString(const std::string& text);

 private:
  std::optional<std::string> getBrowserUrl(const std::optional<std::string>& bundleId, int processId);
  std::optional<std::string> getActiveWebpageURL(const std::optional<std::string>& bundleId, int processId);
  std::optional<std::string> extractURLForEdge(const platform::desktop::AXElement& webArea);

  platform::desktop::Workspace& workspace_;
  platform::desktop::Accessibility& accessibility_;
  platform::Clock& clock_;
  TovinLogger& logger_;
  // Page-host lookups; a slow browser occupies these workers, never the gatherer's. Declared
  // last so that it is joined before the members the lookups use go away.
  platform::ThreadPool lookups_;
};

}  // namespace tovin
