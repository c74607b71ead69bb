#include "platform/process/procfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox.h"

namespace qel::platform::detail {
namespace {

TEST(ProcFs, AWholeFileIsReadAsItIsOrNotAtAll) {
  const std::string folder = test::sandbox_path("whole");
  std::filesystem::create_directories(folder);
  std::string written;
  for (int i = 0; written.size() < 10000; ++i) written += std::to_string(i) + (i % 7 == 0 ? '\0' : '\n');
  std::ofstream(folder + "/big", std::ios::binary) << written;
  std::ofstream(folder + "/empty", std::ios::binary).flush();
  EXPECT_EQ(read_whole_file(folder + "/big"), written) << "more than one read's worth, zero bytes kept";
  EXPECT_EQ(read_whole_file(folder + "/empty"), std::string());

  const struct {
    const char* name;
    std::string path;
    int error;
  } failures[] = {{"missing", folder + "/none", ENOENT}, {"a folder", folder, EISDIR}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    errno = 0;
    EXPECT_EQ(read_whole_file(f.path), std::nullopt);
    EXPECT_EQ(errno, f.error);
  }
  EXPECT_EQ(read_proc_file(0x7FFFFFF0, "stat"), std::nullopt) << "no such process";
}

}  // namespace
}  // namespace qel::platform::detail
