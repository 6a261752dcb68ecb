/*
 * Builds the voice-activity errors through factories that share one private constructor. The raw
 * detail is stored beside the finished message, so textualDescription can name the case without
 * taking the message apart.
 */
#include "Tessaro/VAD/VadError.hpp"

namespace tessaro {

VadError::VadError(VadErrorCase kind, const std::string& description, std::string detail)
    : platform::CaseError<VadErrorCase>(kind, description), detail_(std::move(detail)) {}

VadError VadError::modelProcessingFailed(const std::string& detail) {
  return VadError(VadErrorCase::modelProcessingFailed, "Model processing failed: " + detail, detail);
}

VadError VadError::notInitialized() { return VadError(VadErrorCase::notInitialized, "VAD system not initialized"); }

VadError VadError::modelLoadingFailed() { return VadError(VadErrorCase::modelLoadingFailed, "Failed to load VAD model"); }

VadError VadError::invalidConfiguration(const std::string& detail) {
  return VadError(VadErrorCase::invalidConfiguration, "Invalid VAD configuration: " + detail, detail);
}

// The detail is placed between the quotes as it stands, with no escaping of quotes inside it.
std::string VadError::textualDescription() const {
  switch (kind()) {
    case VadErrorCase::modelProcessingFailed: return "modelProcessingFailed(\"" + detail_ + "\")";
    case VadErrorCase::notInitialized: return "notInitialized";
    case VadErrorCase::modelLoadingFailed: return "modelLoadingFailed";
    case VadErrorCase::invalidConfiguration: return "invalidConfiguration(\"" + detail_ + "\")";
  }
  // Reached only for a kind that no case names, which the factories do not produce.
  return what();
}

}  // namespace tessaro
