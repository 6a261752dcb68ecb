/*
 * Compiles a model package, loads the result and deletes the compiled output on both the success
 * and the failure path.
 */
#include "Tessaro/Shared/ModelCompilation.hpp"

#include <system_error>

namespace tessaro {

std::shared_ptr<platform::ml::MLModel> loadCompiledPackage(const std::filesystem::path& package,
                                                           const platform::ml::MLModelConfiguration& configuration) {
  const std::filesystem::path compiled = platform::ml::MLModel::compileModel(package);
  const auto removeCompiled = [&compiled] {
    std::error_code ignored;
    // The error code overload does not report failures by throwing, so a failed removal cannot
    // replace the load error being rethrown.
    std::filesystem::remove_all(compiled.parent_path(), ignored);
  };
  std::shared_ptr<platform::ml::MLModel> model;
  try {
    model = platform::ml::MLModel::load(compiled, configuration);
  } catch (...) {
    removeCompiled();
    throw;
  }
  removeCompiled();
  return model;
}

}  // namespace tessaro
