#pragma once

#include <optional>
#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tessaro {

enum class VadErrorCase { modelProcessingFailed, notInitialized, modelLoadingFailed, invalidConfiguration };

// The error kinds of voice-activity detection. what() and errorDescription() are the case's
// text; modelProcessingFailed and invalidConfiguration carry a detail.
class VadError : public platform::CaseError<VadErrorCase> {
 public:
  // "Model processing failed: " + detail
  static VadError modelProcessingFailed(const std::string& detail);
  // "VAD system not initialized"
  static VadError notInitialized();
  // "Failed to load VAD model"
  static VadError modelLoadingFailed();
  // "Invalid VAD configuration: " + detail (the failing field and its value)
  static VadError invalidConfiguration(const std::string& detail);

  std::optional<std::string> errorDescription() const { return std::string(what()); }
  const std::string& detail() const noexcept { return detail_; }
  // The case as code names it, for log lines: `modelProcessingFailed("No VAD output")`.
  std::string textualDescription() const;

 private:
  VadError(VadErrorCase kind, const std::string& description, std::string detail = {});
  std::string detail_;
};

}  // namespace tessaro
