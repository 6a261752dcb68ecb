#include "TovinMacOSBridge/Accessibility/EditorFileCollector.hpp"

namespace tovin {

EditorFileCollector::EditorFileCollector(platform::desktop::Workspace& workspace,
                                         platform::desktop::Accessibility& accessibility)
    : workspace_(workspace), accessibility_(accessibility) {}

std::optional<EditorFileCollector::Extraction> EditorFileCollector::collectOpenFileNamesIfSupported(
    const std::string&, const std::optional<std::string>&) {
  return std::nullopt;
}

}  // namespace tovin
