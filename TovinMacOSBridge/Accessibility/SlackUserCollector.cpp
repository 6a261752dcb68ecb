#include "TovinMacOSBridge/Accessibility/SlackUserCollector.hpp"

namespace tovin {

SlackUserCollector::SlackUserCollector(platform::desktop::Workspace& workspace,
                                       platform::desktop::Accessibility& accessibility)
    : workspace_(workspace), accessibility_(accessibility) {}

std::optional<SlackUserCollector::Extraction> SlackUserCollector::collectSlackUsersIfSupported(
    const std::string&, const std::optional<std::string>&) {
  return std::nullopt;
}

}  // namespace tovin
