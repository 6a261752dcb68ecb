/*
 * Gives a test its own temporary folder and, on top of it, a temporary HOME, both undone by
 * destructors. HOME belongs to the whole process, so two such homes alive at once must end in
 * reverse order for the first value to come back.
 */
#include "tests/support/TemporaryHome.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "tovin-test-XXXXXX").string();
  // mkdtemp() replaces the X characters inside the buffer itself, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Errors go to `ignored` because an exception leaving a destructor would end the process.
    if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

TemporaryHome::TemporaryHome() {
  // An unset HOME leaves previous_ empty, so the destructor can tell it from a HOME set to an
  // empty string.
  if (const char* value = std::getenv("HOME")) previous_ = value;
  setenv("HOME", folder_.path().c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  if (previous_) {
    setenv("HOME", previous_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testing_support
