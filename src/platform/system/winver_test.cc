/*
 * Checks version queries on small PE files built in the sandbox and on the test's own executable,
 * then module paths and known folders. The version tests write an image with chosen fields, load
 * its resource with the size call followed by the read, and query the buffer by key. Expected
 * values come from the fields put in, from tools such as objdump and readlink, or from the sandbox
 * root.
 */
#include "platform/winver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/shlobj.h"
#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/pe_image_builder.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using qel::test::sandbox_path;

std::string write_image(const std::string& name, std::uint16_t machine, const testing::version_fields& fields) {
  const auto image = testing::build_pe_image(machine, testing::build_version_resource(fields));
  return qel::test::write_file(sandbox_path(name), std::string(image.begin(), image.end()));
}

// Makes the two calls in the order a caller must, with a buffer of exactly the size asked for.
// Pointers from later queries point into the returned vector, so it must outlive them.
std::vector<std::uint8_t> version_info(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_NE(size, 0u) << GetLastError();
  std::vector<std::uint8_t> buffer(size);
  EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, buffer.data()));
  return buffer;
}

// Takes the buffer as non-const because a text query writes its wide copy there. A failed query
// gives a marker text, so a missing key shows up as a plain mismatch.
std::wstring query_text(std::vector<std::uint8_t>& info, const wchar_t* key) {
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), key, &value, &length)) return L"<missing>";
  return static_cast<const wchar_t*>(value);
}

TEST(WinVer, FixtureImagesAreValidForObjdump) {
  testing::version_fields fields;
  fields.file_version = {1, 2, 3, 4};
  fields.strings = {{"ProductName", "Fixture"}};
  const std::string path = write_image("fixture.dll", 0x14C, fields);
  // An outside tool reads the image, so the builder and the reader can't simply share the same
  // mistake.
  const std::string dump = qel::test::run_command("objdump -p '" + path + "'");
  EXPECT_NE(dump.find("file format pei-i386"), std::string::npos);
  EXPECT_NE(dump.find("Entry: ID: 0x000010"), std::string::npos) << dump;  // RT_VERSION
}

TEST(WinVer, ReadsFixedInfoStringsAndTranslation) {
  testing::version_fields fields;
  fields.file_version = {1, 2, 3, 4};
  fields.product_version = {5, 6, 7, 8};
  // The name holds a two-byte and a four-byte UTF-8 character. The second is a surrogate pair in
  // the resource and must come back as one wchar_t.
  fields.strings = {{"CompanyName", "Qel \xC3\xA9\xF0\x9F\x98\x80"}, {"ProductId", "fixture-id"}};
  auto info = version_info(unicode::utf8_to_wide(write_image("v.exe", 0x8664, fields)));
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each half packs two fields, the first in the high word: 1 and 2 give 0x00010002, 3 and 4 give
  // 0x00030004.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00050006u);
  // This key is written in lower case and the language block in upper case, unlike the queries
  // below, so the lookup has to ignore case.
  EXPECT_EQ(query_text(info, L"\\StringFileInfo\\040904B0\\companyname"), L"Qel \u00e9\U0001F600");
  EXPECT_EQ(query_text(info, L"\\StringFileInfo\\040904b0\\ProductId"), L"fixture-id");
  EXPECT_EQ(query_text(info, L"\\StringFileInfo\\040904b0\\Nope"), L"<missing>");
  // Relies on the failed query just above being the last call to set the error.
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  EXPECT_EQ(length, 4u);
  // The value is two 16-bit words, 0x0409 and then 0x04B0, so a little-endian 32-bit read shows
  // them swapped against the key 040904b0.
  EXPECT_EQ(*static_cast<const std::uint32_t*>(value), 0x04B00409u);
}

TEST(WinVer, FilesWithoutVersionResource) {
  const auto bare = testing::build_pe_image(0x8664, {});
  auto overlong = testing::build_pe_image(0x8664, testing::build_version_resource({}));
  // The length word becomes 0xFFFF, or 65535 bytes, which read_version_resource must refuse.
  overlong[0x200 + 88] = overlong[0x200 + 89] = 0xFF;  // the block claims more than the resource holds
  // A text file, an image without the resource and an ELF program all give the same error; only
  // the missing file gives another.
  const std::pair<std::string, DWORD> cases[] = {
      {qel::test::write_file(sandbox_path("text.dll"), "not an image"), ERROR_RESOURCE_DATA_NOT_FOUND},
      {qel::test::write_file(sandbox_path("bare.dll"), std::string(bare.begin(), bare.end())),
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {qel::test::write_file(sandbox_path("overlong.dll"), std::string(overlong.begin(), overlong.end())),
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"/bin/sh", ERROR_RESOURCE_DATA_NOT_FOUND},
      {sandbox_path("missing.dll"), ERROR_FILE_NOT_FOUND},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetFileVersionInfoSizeW(unicode::utf8_to_wide(path).c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), error);
  }
}

TEST(WinVer, OwnExecutableCarriesTheProjectVersion) {
  wchar_t path[4096];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, 4096), 0u);
  auto info = version_info(path);
  EXPECT_EQ(query_text(info, L"\\StringFileInfo\\040904b0\\ProductId"), L"lumiscan-qx");
  EXPECT_EQ(query_text(info, L"\\StringFileInfo\\040904b0\\ModuleId"), L"<missing>");
  const std::wstring file_version = query_text(info, L"\\StringFileInfo\\040904b0\\FileVersion");
  // Compared with each other and not with a fixed number, so a new project version needs no change
  // here.
  EXPECT_EQ(query_text(info, L"\\StringFileInfo\\040904b0\\ProductVersion"), file_version);
  // The same resource through the image in memory.
  const auto image = embedded_version_image();
  ASSERT_FALSE(image.empty());
  const auto resource = version_resource_of_image(image);
  ASSERT_FALSE(resource.empty());
  // The read puts the resource at the front of the buffer, and the text queries above wrote only
  // behind the block, so the bytes still match.
  EXPECT_TRUE(std::equal(resource.begin(), resource.end(), info.begin()));
}

TEST(ModulePath, MainExecutableIsProcSelfExe) {
  wchar_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  // Names the process id because /proc/self would mean the child that runs readlink.
  const std::string expected = qel::test::run_command("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  // The path is built from the returned length, which leaves out the terminator. The added newline
  // is the one readlink prints.
  EXPECT_EQ(unicode::wide_to_utf8(std::wstring(path, length)) + "\n", expected);
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), path, 4096), length);
  wchar_t small[4];
  // A buffer too small gets a cut path and the call returns the buffer's size: here three
  // characters and the terminator, with 4 as the result.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::wstring(small), std::wstring(path, 3));
}

TEST(KnownFolders, LiveUnderTheRoot) {
  const std::string root = qel::test::sandbox_root();
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  // The last case adds the create flag to the folder number; the directory check after the loop
  // looks for its effect.
  const std::pair<int, std::string> cases[] = {
      {CSIDL_COMMON_APPDATA, root + "/var/lib"},
      {CSIDL_WINDOWS, root + "/var/lib/qel/windows"},
      {CSIDL_SYSTEM, root + "/var/lib/qel/windows/system32"},
      {CSIDL_PROGRAM_FILES, root + "/opt"},
      {CSIDL_PROGRAM_FILES_COMMON, root + "/opt/common"},
      {CSIDL_APPDATA | CSIDL_FLAG_CREATE, root + home + "/.config"},
  };
  for (const auto& [csidl, folder] : cases) {
    SCOPED_TRACE(csidl);
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(unicode::wide_to_utf8(path), folder);
  }
  EXPECT_EQ(qel::test::run_command("test -d '" + root + std::getenv("HOME") + "/.config' && echo made"), "made\n");
  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x05, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
  ASSERT_EQ(GetWindowsDirectoryW(path, MAX_PATH), (root + "/var/lib/qel/windows").size());
  // With too little room the result is the size needed with the terminator, one more than the
  // length returned on success.
  EXPECT_EQ(GetWindowsDirectoryW(path, 3), (root + "/var/lib/qel/windows").size() + 1);
  testing::failure_scope scope;
  testing::inject_failure("SHGetFolderPathW", ERROR_ACCESS_DENIED);
  // The injected Win32 error must come back wrapped as an HRESULT: ERROR_ACCESS_DENIED is 5, which
  // gives 0x80070005.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, SHGFP_TYPE_CURRENT, path), HRESULT_FROM_WIN32(5));
}

}  // namespace
}  // namespace qel::platform
