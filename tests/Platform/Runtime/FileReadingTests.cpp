#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Platform/Runtime/FileReading.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace file_reading_tests {

namespace fs = std::filesystem;

TEST(FileReadingTest, ReadsWholeFilesUpToALimitAndPrefixesThatExist) {
  testing_support::TemporaryFolder folder;
  const fs::path file = folder.path() / "data.bin";
  std::ofstream(file, std::ios::binary) << std::string("abc\0def", 7);
  EXPECT_EQ(platform::readWholeFile(file, 7), std::string("abc\0def", 7));
  EXPECT_THROW(platform::readWholeFile(file, 6), std::system_error);
  char start[16] = {};
  platform::readFileStart(file, start, 3);
  EXPECT_EQ(std::string(start, 3), "abc");
  EXPECT_THROW(platform::readFileStart(file, start, 8), std::system_error);  // the file ends first
  EXPECT_THROW(platform::readWholeFile(folder.path() / "missing", 10), std::system_error);
  EXPECT_THROW(platform::readWholeFile(folder.path(), 1 << 20), std::system_error);
  try {
    platform::readWholeFile(file, 1);
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos);
  }
}

}  // namespace file_reading_tests
