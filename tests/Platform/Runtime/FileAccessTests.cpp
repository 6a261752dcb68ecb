#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Runtime/MappedFile.hpp"
#include "Platform/Runtime/RandomUUID.hpp"
#include "Platform/Runtime/WritableFile.hpp"
#include "tests/support/TemporaryHome.hpp"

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
