#pragma once

#include <string>

#include "Platform/Runtime/Error.hpp"

namespace tovin {

enum class OfflineASRErrorCase { notInitialized, noAudioBuffered, transcriptionFailed };

// The offline transcription manager's failures; what() is the localized description.
class OfflineASRError : public platform::CaseError<OfflineASRErrorCase> {
 public:
  static OfflineASRError notInitialized();
  static OfflineASRError noAudioBuffered();
  static OfflineASRError transcriptionFailed(const std::string& detail);

 private:
  using CaseError::CaseError;
};

}  // namespace tovin
