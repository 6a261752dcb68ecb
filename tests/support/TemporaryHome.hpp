#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// A fresh, empty folder that exists for the fixture's lifetime.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh temporary folder for the fixture's lifetime, so that nothing a test
// runs touches the real home; restores the previous HOME afterwards.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TemporaryFolder folder_;
  std::optional<std::string> previous_;
};

// Reads a whole file as bytes; empty when it does not exist.
std::string readFile(const std::filesystem::path& file);

}  // namespace testing_support
