// The log file against a link swapped into its place while it opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "log/log_file.h"
#include "name_swapper.h"
#include "platform/fileapi.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log {
namespace {

using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

const std::string kUtf8Mark = "\xEF\xBB\xBF";

TEST(LogFileConcurrency, ALinkSwappedInPlaceOfTheLogIsNeverWrittenThrough) {
  // The planted target carries the mark, so that a log opened through the link is appended to.
  const std::string secret = write_file(sandbox_path("secret"), kUtf8Mark + "root only\n");
  const std::string path = write_file(sandbox_path("logs/app.log"), kUtf8Mark);
  const std::string link = sandbox_path("logs/planted");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  const std::wstring wide_path = root::to_wide(path);
  {
    qel::test::name_swapper swap(path, link);
    for (int i = 0; i < 2000; ++i) {
      try {
        detail::shared_file file = detail::open_log_file(wide_path, false);
        qel::platform::DWORD written = 0;
        qel::platform::WriteFile(file->get(), "x", 1, &written, nullptr);
      } catch (const std::exception&) {
        // refused: a link in the log's place
      }
    }
  }
  EXPECT_EQ(read_file(secret), kUtf8Mark + "root only\n");
}

}  // namespace
}  // namespace qel::log
