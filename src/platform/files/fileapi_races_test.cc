// CreateFileW against a file swapped while it opens (a FIFO, a link), and the kinds of file it
// opens without blocking or following.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "name_swapper.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/unicode.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

// Opens per race test; many are needed because the swap has to land inside an open to matter.
constexpr int kTries = 3000;
// Limit for all the tries together. Running past it counts as a blocked open.
constexpr auto kDeadline = std::chrono::seconds(30);

// The opens run on their own thread, so a blocked one leaves this thread free to notice the
// deadline and to release it. Reads are inside the timed loop too, so a read that waits for a
// writer also fails the test.
TEST(FileApiConcurrency, FifoSwappedInNeverBlocksTheOpen) {
  const std::string target = write_file(sandbox_path("logs/BugReport.status"), "0|name|1|0\r\n");
  const std::string fifo = sandbox_path("logs/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::wstring wide_target = unicode::utf8_to_wide(target);
  std::atomic<int> opened{0};
  auto opener = std::async(std::launch::async, [&] {
    for (int i = 0; i < kTries; ++i) {
      HANDLE h = CreateFileW(wide_target.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
      // An open may fail during a swap; that is no error here, as only waiting is.
      if (h != INVALID_HANDLE_VALUE) {
        ++opened;
        char buffer[16];
        DWORD read = 0;
        ReadFile(h, buffer, sizeof buffer, &read, nullptr);
        CloseHandle(h);
      }
    }
  });
  bool finished = false;
  {
    // Lives in its own block so that the swapping has ended before the clean-up loop below works
    // on the same two names.
    qel::test::name_swapper swap(target, fifo);
    finished = opener.wait_for(kDeadline) == std::future_status::ready;
  }
  // The future of std::async waits for its task when destroyed, so a stuck open would hang the
  // whole test. The loop repeats the release until the opener is done, since later tries can block
  // again.
  while (opener.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    qel::test::release_blocked_fifo_reader(target, fifo);
  EXPECT_TRUE(finished) << "an open waited for a FIFO's writer";
  // Keeps the test from passing when every open failed.
  EXPECT_GT(opened.load(), 0);
}

// Each try meets either the log or the link under the same name. What it writes to the log does
// not matter; the one condition is that no byte reaches the file behind the link.
TEST(FileApiConcurrency, LinkSwappedInIsNotFollowedWhenAskedNotTo) {
  const std::string secret = write_file(sandbox_path("secret"), "root only\n");
  const std::string target = write_file(sandbox_path("logs/app.log"), "");
  const std::string link = sandbox_path("logs/planted");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  const std::wstring wide_target = unicode::utf8_to_wide(target);
  {
    qel::test::name_swapper swap(target, link);
    for (int i = 0; i < kTries; ++i) {
      HANDLE h = CreateFileW(wide_target.c_str(), FILE_APPEND_DATA, 7, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      DWORD written = 0;
      WriteFile(h, "x", 1, &written, nullptr);
      CloseHandle(h);
    }
  }
  EXPECT_EQ(read_file(secret), "root only\n");
}

// A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
// returning at all is part of the check.
TEST(FileApi, FifoOpensWithoutAWriterAndReadsNothing) {
  const std::string fifo = sandbox_path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HANDLE h = CreateFileW(unicode::utf8_to_wide(fifo).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  char buffer[4];
  // Starts non-zero so that the 0 below has to come from ReadFile.
  DWORD read = 9;
  ReadFile(h, buffer, sizeof buffer, &read, nullptr);
  EXPECT_EQ(read, 0u);
  CloseHandle(h);
}

// With the flag, the handle stands for the link: it has the reparse attribute, and a write fails
// although append access was granted. The file it points to must keep its content.
TEST(FileApi, ReparsePointFlagOpensTheLinkItself) {
  const std::string file = write_file(sandbox_path("plain"), "data");
  const std::string link = sandbox_path("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::wstring wide_link = unicode::utf8_to_wide(link);
  HANDLE h = CreateFileW(wide_link.c_str(), GENERIC_READ | FILE_APPEND_DATA, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
  CloseHandle(h);
  EXPECT_EQ(read_file(file), "data");
  // Without the flag the link is followed.
  h = CreateFileW(wide_link.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_FALSE(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(h);
}

}  // namespace
}  // namespace qel::platform
