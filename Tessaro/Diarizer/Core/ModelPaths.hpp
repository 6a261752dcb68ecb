#pragma once

#include <filesystem>

namespace tessaro {

// Where a segmentation model and a speaker-embedding model lie. Part of the public surface;
// nothing in the package builds or reads it.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;

  bool operator==(const ModelPaths&) const = default;
};

}  // namespace tessaro
