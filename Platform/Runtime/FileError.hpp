#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Runtime/Error.hpp"

namespace platform {

// File-system failures in the shape the model store reports them: a code of the file-error
// domain, a description (what()) and, where one is named, the file's path.
enum class FileErrorCode { fileNoSuchFile = 4, fileReadCorruptFile = 259 };

class FileError : public CaseError<FileErrorCode> {
 public:
  FileError(FileErrorCode code, const std::string& description,
            std::optional<std::filesystem::path> filePath = std::nullopt)
      : CaseError(code, description), filePath_(std::move(filePath)) {}

  const std::optional<std::filesystem::path>& filePath() const { return filePath_; }

 private:
  std::optional<std::filesystem::path> filePath_;
};

}  // namespace platform
