/*
 * Sets modes and owners on a sandbox file and its folder, then opens each one afresh and compares
 * the query's answer. A null handle must fail with an error instead of giving an answer.
 */
#include "platform/file_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/unicode.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

// Opens the path (a folder too) and answers its trust; -1 when the query fails.
int trust_of(const std::string& path) {
  // Each byte becomes one wide character, which is right only for ASCII paths.
  const std::wstring wide(path.begin(), path.end());
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  BOOL trusted = FALSE;
  const BOOL ok = QueryHandleTrust(file, &trusted);
  CloseHandle(file);
  return ok ? (trusted ? 1 : 0) : -1;
}

TEST(QueryHandleTrust, OwnerAndWriteBitsDecide) {
  const std::string file = test::write_file(test::sandbox_path("t/file"), "x");
  const std::string folder = test::sandbox_path("t");
  struct mode_case {
    mode_t mode;
    int trusted;
  } cases[] = {{0644, 1}, {0600, 1}, {0664, 0}, {0646, 0}, {0444, 1}};
  for (const mode_case& c : cases) {
    // The trace prints the mode in decimal: 0644 shows as 420.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(trust_of(file), c.trusted);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(trust_of(folder), 1);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(trust_of(folder), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    // Changing the owner needs root, hence the check above. Group -1 leaves the group alone, and
    // mode 0644 has no group or other write bit, so the owner alone decides the result.
    ASSERT_EQ(::chown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(trust_of(file), 0);  // another user's file
  }
  BOOL trusted = TRUE;
  EXPECT_FALSE(QueryHandleTrust(nullptr, &trusted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace qel::platform
