/*
 * Checks path safety in two stages: unsafePathReason() judges the text alone, while
 * containedPath() also follows symbolic links on disk and throws when the result leaves the base
 * folder.
 */
#include <gtest/gtest.h>

#include "Platform/Runtime/SafePath.hpp"
#include "tests/support/TemporaryHome.hpp"

namespace safe_path_tests {

namespace fs = std::filesystem;

TEST(SafePathTest, OnlyPlainRelativePathsPass) {
  // A name may contain dots, as in "..a", but a component that is exactly "." or ".." is refused,
  // as are empty components, backslashes and line breaks.
  const std::pair<const char*, bool> cases[] = {
      {"a.json", true},      {"dir/sub/file.bin", true}, {"..a/b..", true},   {"", false},
      {"/abs", false},       {"../x", false},            {"a/../x", false},   {"a/./x", false},
      {".", false},          {"a//b", false},            {"a/", false},       {"a\\..\\b", false},
      {"a\nb", false},       {"..", false},
  };
  for (const auto& [path, safe] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(!platform::unsafePathReason(path).has_value(), safe);
  }
}

TEST(SafePathTest, ResolvedDestinationMustStayInsideItsFolder) {
  testing_support::TemporaryFolder base;
  testing_support::TemporaryFolder outside;
  EXPECT_EQ(platform::containedPath(base.path(), "a/b.bin"), base.path() / "a/b.bin");
  EXPECT_THROW(platform::containedPath(base.path(), "../x"), platform::UnsafePathError);
  // The text "link/x.bin" is harmless; only resolving the link shows that it leads outside.
  fs::create_directory_symlink(outside.path(), base.path() / "link");
  EXPECT_THROW(platform::containedPath(base.path(), "link/x.bin"), platform::UnsafePathError);
  fs::create_directory(base.path() / "inner");
  fs::create_directory_symlink(base.path() / "inner", base.path() / "alias");
  // A link is no obstacle in itself: this one resolves to a folder inside the base.
  EXPECT_NO_THROW(platform::containedPath(base.path(), "alias/x.bin"));
}

}  // namespace safe_path_tests
