#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace tovin {

// Names of the user's chat partners in the Slack desktop application, for `slackUsers`.
//
// Not collected yet: every call answers absent, as for an application that is not Slack.
class SlackUserCollector {
 public:
  struct Extraction {
    std::vector<std::string> users;  // ascending
    bool operator==(const Extraction&) const = default;
  };

  SlackUserCollector(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility);

  // Blocking; runs on the gatherer's background thread. Absent: not Slack or nothing read.
  std::optional<Extraction> collectSlackUsersIfSupported(const std::string& appName,
                                                         const std::optional<std::string>& bundleId);

 private:
  [[maybe_unused]] platform::desktop::Workspace& workspace_;
  [[maybe_unused]] platform::desktop::Accessibility& accessibility_;
};

}  // namespace tovin
