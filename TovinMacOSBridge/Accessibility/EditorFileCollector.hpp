#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Workspace.hpp"

namespace tovin {

// Texts of the front code-editor window (its open file names among them) for `axTexts`.
//
// Not collected yet: every call answers absent, as for an unsupported application.
class EditorFileCollector {
 public:
  struct Extraction {
    std::vector<std::string> texts;  // distinct, ascending
    bool operator==(const Extraction&) const = default;
  };

  EditorFileCollector(platform::desktop::Workspace& workspace, platform::desktop::Accessibility& accessibility);

  // Blocking; runs on the gatherer's background thread. Absent: unsupported or nothing found.
  std::optional<Extraction> collectOpenFileNamesIfSupported(const std::string& appName,
                                                            const std::optional<std::string>& bundleId);

 private:
  [[maybe_unused]] platform::desktop::Workspace& workspace_;
  [[maybe_unused]] platform::desktop::Accessibility& accessibility_;
};

}  // namespace tovin
