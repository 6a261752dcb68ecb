#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Runtime/MappedFile.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/WritableFile.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace file_access_tests {

namespace {

namespace fs = std::filesystem;
using testing_support::TemporaryFolder;

TEST(WritableFileTest, WritesLongFilesWholeAndMapsThemBack) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "long.raw";
  ASSERT_TRUE(platform::createEmptyFile(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Past the size at which writing out starts in the background, in uneven pieces.
  std::vector<std::uint32_t> values(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(i * 2654435761u);
  {
    platform::WritableFile handle(file);
    std::size_t done = 0;
    for (std::size_t piece = 1; done < values.size(); piece = piece * 3 + 1) {
      const std::size_t count = std::min(piece, values.size() - done);
      handle.write(values.data() + done, count * sizeof(std::uint32_t));
      done += count;
    }
    handle.synchronize();
    handle.close();
    EXPECT_NO_THROW(handle.close());
    EXPECT_THROW(handle.write("x", 1), std::system_error);
  }
  const auto mapped = platform::MappedFile::map(file);
  ASSERT_EQ(mapped->size(), values.size() * sizeof(std::uint32_t));
  EXPECT_EQ(std::memcmp(mapped->data(), values.data(), mapped->size()), 0);
  // Random-access advice changes what is mapped in around a read, never what is read.
  const auto scattered = platform::MappedFile::map(file, platform::MappedFile::Access::random);
  ASSERT_EQ(scattered->size(), mapped->size());
  EXPECT_EQ(std::memcmp(scattered->data(), values.data(), scattered->size()), 0);
  fs::remove(file);
  EXPECT_EQ(mapped->data()[4], reinterpret_cast<const std::byte*>(values.data())[4]);  // outlives the file
}

TEST(WritableFileTest, MissingFilesAndFoldersAreErrorsNamingThePath) {
  TemporaryFolder folder;
  const fs::path missing = folder.path() / "none" / "file.raw";
  EXPECT_FALSE(platform::createEmptyFile(missing));
  try {
    platform::WritableFile handle(missing);
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::system_error& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr(missing.string()));
  }
  EXPECT_THROW(platform::MappedFile::map(missing), std::system_error);
  const fs::path empty = folder.path() / "empty.raw";
  ASSERT_TRUE(platform::createEmptyFile(empty));
  EXPECT_EQ(platform::MappedFile::map(empty)->size(), 0u);
}

// Resident kibibytes of the mapping that starts at `address`, from /proc/self/smaps.
long mappingResidentKiB(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      inside = std::stoull(line.substr(0, dash), nullptr, 16) == start;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

TEST(MappedFileTest, PagesAreLoadedAndReleasedOnRequestAndReadBackUnchanged) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "pages.raw";
  std::vector<std::uint8_t> bytes(8 * 1024 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto mapped = platform::MappedFile::map(file);
  ASSERT_EQ(std::memcmp(mapped->data(), bytes.data(), bytes.size()), 0);  // every page touched
  EXPECT_GE(mappingResidentKiB(mapped->data()), 8 * 1024 - 64);

  mapped->releasePages(4096 * 3 + 10, 100);  // one page
  EXPECT_LE(mappingResidentKiB(mapped->data()), 8 * 1024 - 4);
  mapped->releasePages(0, bytes.size() + 12345);  // past the end is cut
  mapped->releasePages(bytes.size() + 1, 10);     // nothing there
  EXPECT_LE(mappingResidentKiB(mapped->data()), 64);
  mapped->loadPages(4096, 1024 * 1024);  // mapped ahead of the read, in one go
  EXPECT_GE(mappingResidentKiB(mapped->data()), 1024);
  EXPECT_EQ(std::memcmp(mapped->data(), bytes.data(), bytes.size()), 0);
}

TEST(RandomUUIDTest, UpperCaseVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto text = platform::randomUUIDString();
    ASSERT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace

}  // namespace file_access_tests
