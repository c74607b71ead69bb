/*
 * Builds executable images with chosen version resources, reads them back with get_file_version()
 * and compares the four numbers. Reading a driver makes a temporary copy, so those tests also list
 * the sandbox's tmp folder and expect it empty, on success and on failure. Failures are compared
 * as the whole chain of nested messages. The last test covers the detailed directory listing,
 * which treats suffixes and broken images differently from a direct read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/libloaderapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/pe_image_builder.h"
#include "platform/testing/process_protection.h"
#include "platform/winerror.h"
#include "root/directory_listing.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/known_folders.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::files {
namespace {

namespace t = qel::platform::testing;
using qel::test::sandbox_path;

// Writes an image for the given machine into the sandbox and returns its path. The four parts of
// the version stand in the order in which FileVersion holds them.
std::string write_image(const std::string& name, std::uint16_t machine, std::array<std::uint16_t, 4> version) {
  t::version_fields fields;
  fields.file_version = version;
  fields.product_version = {9, 9, 9, 9};  // never read: the file version counts
  const auto image = t::build_pe_image(machine, t::build_version_resource(fields));
  return qel::test::write_file(sandbox_path(name), std::string(image.begin(), image.end()));
}

std::string temp_folder_listing() { return qel::test::run_command("ls -A '" + sandbox_path("tmp") + "'"); }

TEST(FileVersion, FromPeFixtures) {
  // The parts of 65535 check that the 16-bit halves are split without spilling over: 65535, 0 is
  // stored as 0xFFFF0000 and 1, 65535 as 0x0001FFFF. The upper-case driver name checks that the
  // suffix test ignores case.
  const std::tuple<const char*, std::uint16_t, std::array<std::uint16_t, 4>> cases[] = {
      {"x64.dll", 0x8664, {1, 2, 3, 4}},
      {"x86.exe", 0x14C, {10, 0, 19041, 1}},
      {"arm64.dll", 0xAA64, {65535, 0, 1, 65535}},
      {"driver.sys", 0x8664, {6, 3, 9600, 17}},
      {"DRIVER2.SYS", 0x8664, {7, 0, 0, 1}},
  };
  for (const auto& [name, machine, version] : cases) {
    SCOPED_TRACE(name);
    const std::string path = write_image(name, machine, version);
    ::chmod(path.c_str(), 0444);  // a read-only driver still leaves no read-only copy behind
    EXPECT_EQ(get_file_version(root::to_wide(path)), (FileVersion{version[0], version[1], version[2], version[3]}));
    EXPECT_EQ(temp_folder_listing(), "");  // the ".sys" copy is gone
  }
}

// The outer error names the path and has no code of its own, hence -1. The platform's code 1812
// belongs to the nested error, and describe() prints both, outermost first.
TEST(FileVersion, FailuresNestTheCause) {
  qel::test::write_file(sandbox_path("plain.dll"), "no image");
  try {
    get_file_version(root::to_wide(sandbox_path("plain.dll")));
    FAIL() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(std::string(e.what()), "get_version: '" + sandbox_path("plain.dll") + "'");
    EXPECT_EQ(exceptions::describe(e),
              "Exception: get_version: '" + sandbox_path("plain.dll") +
                  "'\nException: GetFileVersionInfoSizeW\nCode: 0x00000714 (1812)");
  }
}

// The copy fails before a temporary_copy object exists, so no deletion runs and the folder has to
// be empty without one. The nested message has no code line because that error is thrown without a
// code.
TEST(FileVersion, SysCopyIsExclusiveAndCleanedUp) {
  const std::string path = write_image("net.sys", 0x8664, {1, 0, 0, 0});
  t::failure_scope scope;
  t::inject_failure("CopyFileW", qel::platform::ERROR_DISK_FULL, 1, "net.sys");
  try {
    get_file_version(root::to_wide(path));
    FAIL() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(exceptions::describe(e), "Exception: get_version: '" + path + "'\nException: Unable to make a .sys copy");
  }
  EXPECT_EQ(temp_folder_listing(), "");
}

// A protected process must not copy a driver file: the read is refused before any copy is made,
// while other files are still read.
TEST(FileVersion, AProtectedProcessRefusesSysFiles) {
  const std::string driver = write_image("guard.sys", 0x8664, {2, 0, 0, 5});
  const std::string library = write_image("guard.dll", 0x8664, {2, 0, 0, 6});
  // Lasts to the end of the test, so the library below is read under protection as well.
  const t::protection_scope protected_light(0x31);
  try {
    get_file_version(root::to_wide(driver));
    FAIL() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(exceptions::describe(e), "Exception: get_version: '" + driver +
                                           "'\nException: Cannot query a .sys file version from PPL process '" +
                                           driver + "'");
  }
  // Empty because the protection check comes before a temporary name is even chosen.
  EXPECT_EQ(temp_folder_listing(), "");
  // Without the ".sys" suffix the file is read in place, and that path does not ask about
  // protection.
  EXPECT_EQ(get_file_version(root::to_wide(library)), (FileVersion{2, 0, 0, 6}));
}

// Reads a version that the build put into this very test program and compares it with the number
// in the CMake cache, so the expected value follows the project.
TEST(FileVersion, OwnExecutable) {
  const std::wstring self = get_module_path();
  const FileVersion version = get_file_version(self);
  const char* binary_dir = std::getenv("QEL_TEST_BINARY_DIR");
  // Has to stop the test here: appending a null pointer to the string below would be undefined.
  ASSERT_NE(binary_dir, nullptr);
  // The project's version as CMake recorded it.
  const std::string cache = qel::test::run_command(std::string("grep -m1 '^CMAKE_PROJECT_VERSION:' '") + binary_dir +
                                                   "/CMakeCache.txt' | cut -d= -f2");
  // Keeps the text before the first newline; without a newline, find() gives npos and the whole
  // text is taken.
  const auto expected = t::parse_version(cache.substr(0, cache.find('\n')));
  EXPECT_EQ(version, (FileVersion{expected[0], expected[1], expected[2], expected[3]}));
}

// The listing fills in version and platform for "a.dll" and "c.exe" but leaves "b.SYS" at its
// defaults, although it holds a valid image.
TEST(FileVersion, DetailedListingReadsImagesOnlyByExactSuffix) {
  write_image("lib/a.dll", 0x14C, {1, 2, 3, 4});
  write_image("lib/b.SYS", 0x8664, {5, 6, 7, 8});
  write_image("lib/c.exe", 0xAA64, {2, 0, 0, 0});
  // Has a suffix that is read but no image behind it: the failure must not end the listing, and
  // the entry keeps default fields.
  qel::test::write_file(sandbox_path("lib/d.exe"), "MZ but nothing more");
  const auto entries = enum_directory_detailed(root::to_wide(sandbox_path("lib")), L"*", false);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    SCOPED_TRACE(root::to_narrow(entry.path));
    const std::wstring name = entry.path.substr(entry.path.rfind(L'/') + 1);
    EXPECT_EQ(entry.size, get_file_size(entry.path));
    if (name == L"a.dll") {
      EXPECT_EQ(entry.version, (FileVersion{1, 2, 3, 4}));
      // The platform follows the machine in the image: 0x14C is reported as 1 and 0xAA64 as 5.
      EXPECT_EQ(entry.platform, 1u);
    } else if (name == L"c.exe") {
      EXPECT_EQ(entry.version, (FileVersion{2, 0, 0, 0}));
      EXPECT_EQ(entry.platform, 5u);
    } else {  // upper-case suffix, or no image: default fields
      EXPECT_EQ(entry.version, FileVersion{});
      EXPECT_EQ(entry.platform, 0u);
    }
  }
  // A direct read of the same file succeeds, so it was the suffix and not the content that left
  // its entry empty.
  EXPECT_EQ(get_file_version(root::to_wide(sandbox_path("lib/b.SYS"))), (FileVersion{5, 6, 7, 8}));
}

}  // namespace
}  // namespace qel::files
