/*
 * Checks the two file readers of the /proc layer on ordinary files in a sandbox folder, where
 * content and line lengths can be chosen freely. The whole-file test compares bytes and errno
 * values; the line test records what the callback receives and when the calls stop.
 */
#include "platform/process/procfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox.h"

namespace qel::platform::detail {
namespace {

TEST(ProcFs, AWholeFileIsReadAsItIsOrNotAtAll) {
  const std::string folder = test::sandbox_path("whole");
  std::filesystem::create_directories(folder);
  std::string written;
  // Every seventh number, beginning with 0, is followed by a zero byte, so a reader that took the
  // content for a C string would stop after its first character.
  for (int i = 0; written.size() < 10000; ++i) written += std::to_string(i) + (i % 7 == 0 ? '\0' : '\n');
  std::ofstream(folder + "/big", std::ios::binary) << written;
  std::ofstream(folder + "/empty", std::ios::binary).flush();
  EXPECT_EQ(read_whole_file(folder + "/big"), written) << "more than one read's worth, zero bytes kept";
  // An empty file is a success with an empty string, which callers can tell from the nullopt of a
  // failure.
  EXPECT_EQ(read_whole_file(folder + "/empty"), std::string());

  const struct {
    const char* name;
    std::string path;
    // A folder can be opened for reading and fails only at the read, so EISDIR also shows that
    // errno survives the close in between.
    int error;
  } failures[] = {{"missing", folder + "/none", ENOENT}, {"a folder", folder, EISDIR}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    errno = 0;
    EXPECT_EQ(read_whole_file(f.path), std::nullopt);
    EXPECT_EQ(errno, f.error);
  }
  // The number is far above the largest process id Linux hands out, so no process can have it.
  EXPECT_EQ(read_proc_file(0x7FFFFFF0, "stat"), std::nullopt) << "no such process";
}

// Lines of every length (some longer than one read) reach the reader in order, as the file has
// them, until it wants one; a last line without '\n' counts too.
TEST(ProcFs, LinesAreHandedOverUntilOneIsWanted) {
  const std::string folder = test::sandbox_path("lines");
  std::filesystem::create_directories(folder);
  std::vector<std::string> lines;
  // 511 characters plus '\n' fill a 512-byte read exactly, and 512 and 513 spill into the next.
  // The zeros are empty lines, and each line repeats its own letter so that mixed-up pieces show.
  for (std::size_t length : {0, 1, 511, 512, 513, 0, 1500, 3, 4096, 7})
    lines.push_back(std::string(length, 'a' + lines.size()));
  std::string written;
  for (const auto& line : lines) written += line + '\n';
  std::ofstream(folder + "/lines", std::ios::binary) << written;
  std::ofstream(folder + "/unended", std::ios::binary) << "first\nlast";

  std::vector<std::string> seen;
  EXPECT_FALSE(find_line(folder + "/lines", [&](std::string_view line) {
    seen.emplace_back(line);
    return false;
  }));
  EXPECT_EQ(seen, lines) << "every line, none wanted";
  for (std::size_t wanted = 0; wanted < lines.size(); ++wanted) {
    SCOPED_TRACE(wanted);
    std::size_t calls = 0;
    EXPECT_TRUE(find_line(folder + "/lines", [&](std::string_view line) {
      EXPECT_EQ(line, lines[calls]);
      // The comparison uses the count before it is incremented: for wanted 0 the first call
      // returns true and leaves calls at 1.
      return calls++ == wanted;
    }));
    EXPECT_EQ(calls, wanted + 1) << "no line after the wanted one";
  }
  seen.clear();
  EXPECT_TRUE(find_line(folder + "/unended", [&](std::string_view line) {
    // The text is copied because the view is not valid after the callback returns.
    seen.emplace_back(line);
    return line == "last";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "last"}));
  EXPECT_FALSE(find_line(folder + "/none", [](std::string_view) { return true; })) << "missing file";
}

}  // namespace
}  // namespace qel::platform::detail
