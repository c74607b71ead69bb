#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/unicode.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

std::wstring Wide(const std::string& path) { return unicode::utf8_to_wide(path); }

TEST(ReplaceFileAtomically, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  const std::string path = test::sandbox_path("dir/status");
  std::filesystem::create_directories(test::sandbox_path("dir"));
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"new", "first content"}, {"shorter", "x"}, {"empty", ""}, {"binary", std::string("\0\1\2", 3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), c.content.data(), c.content.size()));
    EXPECT_EQ(test::read_file(path), c.content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(test::sandbox_path("dir")), {}), 1);
  }
}

TEST(ReplaceFileAtomically, ALinkInPlaceIsReplacedNotWrittenThrough) {
  const std::string target = test::write_file(test::sandbox_path("elsewhere"), "kept");
  const std::string path = test::sandbox_path("status");
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(replace_file_atomically(Wide(path).c_str(), "new", 3));
  EXPECT_EQ(test::read_file(target), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(test::read_file(path), "new");
}

TEST(ReplaceFileAtomically, AMissingFolderFailsWithItsError) {
  const std::string path = test::sandbox_path("missing/status");
  EXPECT_FALSE(replace_file_atomically(Wide(path).c_str(), "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(replace_file_atomically(nullptr, "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qel::platform
