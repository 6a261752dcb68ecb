#pragma once

#include <filesystem>
#include <memory>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"

namespace tessaro {

// Compiles a source package into a fresh temporary folder, loads the compiled model and removes
// that folder whether the load succeeds or not: the loaded model keeps what it needs, and no
// caller ever learns the folder's name, so nobody else could remove it. Compilation and load
// errors propagate unchanged.
std::shared_ptr<platform::ml::MLModel> loadCompiledPackage(const std::filesystem::path& package,
                                                           const platform::ml::MLModelConfiguration& configuration);

}  // namespace tessaro
