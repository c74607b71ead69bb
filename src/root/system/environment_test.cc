/*
 * Checks the environment queries against a Windows layer whose version, processor and product type
 * are set through environment variables and whose files live in a sandbox. The version rows call
 * build_os_version directly, since the shared record is kept once built and would hide later
 * settings. The image tests write small hand-made PE files and compare either the platform or the
 * code and message of the error, which error_of hands back as a value. Teardown cannot be undone,
 * so its test runs in a child process.
 */
#include "root/environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/processenv.h"
#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "root/exceptions.h"
#include "root/strings.h"
#include "sandbox.h"

namespace qel::environment {
namespace {
namespace p = qel::platform;

// Sets (or with nullptr removes) a variable for the rest of the test.
void set_variable(const wchar_t* name, const wchar_t* value) { ASSERT_TRUE(p::SetEnvironmentVariableW(name, value)); }

// Removes the layer's version settings when the test ends, so later tests see the defaults.
struct version_settings_scope {
  // As a destructor this also runs when a failed ASSERT leaves the test early.
  ~version_settings_scope() {
    for (const wchar_t* name : {L"QEL_WINDOWS_VERSION", L"QEL_NATIVE_MACHINE", L"QEL_WINDOWS_PRODUCT_TYPE"})
      p::SetEnvironmentVariableW(name, nullptr);
  }
};

// Runs `fn` and returns the error it throws, or nothing.
std::optional<exceptions::error> error_of(const std::function<void()>& fn) {
  // Only exceptions::error is turned into a result; an unrelated exception type leaves the test,
  // and gtest reports it as a failure.
  try {
    fn();
  } catch (const exceptions::error& e) {
    return e;
  }
  return std::nullopt;
}

TEST(OsVersion, RowsFollowTheConfiguredWindows) {
  version_settings_scope scope;
  struct version_case {
    const wchar_t* version;  // QEL_WINDOWS_VERSION, nullptr: default
    const wchar_t* machine;  // QEL_NATIVE_MACHINE
    const wchar_t* product;  // QEL_WINDOWS_PRODUCT_TYPE, nullptr: default
    p::ULONG major, minor, build;
    platform expected_platform;
    std::uint32_t product_type;
    p::UCHAR version_product_type;
  };
  // Builds 21999 and 22000 sit on either side of the Windows 11 limit: the same aarch64 machine
  // gives x64, then arm64. Version 6.3 gives x64 by its major number alone. Version 5.2 expects
  // product type 0 because GetProductInfo is asked only from 6.0 on.
  const std::vector<version_case> cases = {
      {nullptr, L"x86_64", nullptr, 10, 0, 19045, platform::x64, p::PRODUCT_PROFESSIONAL, p::VER_NT_WORKSTATION},
      {L"10.0.19045", L"aarch64", nullptr, 10, 0, 19045, platform::x64, p::PRODUCT_PROFESSIONAL, 1},
      {L"10.0.21999", L"aarch64", nullptr, 10, 0, 21999, platform::x64, p::PRODUCT_PROFESSIONAL, 1},
      {L"10.0.22000", L"aarch64", nullptr, 10, 0, 22000, platform::arm64, p::PRODUCT_PROFESSIONAL, 1},
      {L"10.0.22631", L"x86_64", nullptr, 10, 0, 22631, platform::x64, p::PRODUCT_PROFESSIONAL, 1},
      {L"10.0.22631", L"i686", nullptr, 10, 0, 22631, platform::x86, p::PRODUCT_PROFESSIONAL, 1},
      {L"10.0.22631", L"armv7l", nullptr, 10, 0, 22631, platform::arm, p::PRODUCT_PROFESSIONAL, 1},
      {L"10.0.22631", L"ia64", nullptr, 10, 0, 22631, platform::ia64, p::PRODUCT_PROFESSIONAL, 1},
      {L"6.3.9600", L"aarch64", nullptr, 6, 3, 9600, platform::x64, p::PRODUCT_PROFESSIONAL, 1},
      {L"5.2.3790", L"x86_64", nullptr, 5, 2, 3790, platform::x64, 0, 1},
      {L"10.0.20348", L"x86_64", L"server", 10, 0, 20348, platform::x64, p::PRODUCT_STANDARD_SERVER, p::VER_NT_SERVER},
      {L"10.0.20348", L"x86_64", L"dc", 10, 0, 20348, platform::x64, p::PRODUCT_STANDARD_SERVER,
       p::VER_NT_DOMAIN_CONTROLLER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.version ? root::to_narrow(std::wstring_view(c.version)) : "default")
                                      << " on " << root::to_narrow(std::wstring_view(c.machine)));
    // All three are set for each row; nullptr removes what an earlier row left, so the default
    // applies again.
    set_variable(L"QEL_WINDOWS_VERSION", c.version);
    set_variable(L"QEL_NATIVE_MACHINE", c.machine);
    set_variable(L"QEL_WINDOWS_PRODUCT_TYPE", c.product);
    const auto record = detail::build_os_version();
    // With 16-bit characters the structure has five 32-bit fields (20 bytes), 128 characters
    // (256), three 16-bit fields (6) and two single bytes (2), together 284.
    EXPECT_EQ(record->version.dwOSVersionInfoSize, 284u);
    EXPECT_EQ(record->version.dwMajorVersion, c.major);
    EXPECT_EQ(record->version.dwMinorVersion, c.minor);
    EXPECT_EQ(record->version.dwBuildNumber, c.build);
    EXPECT_EQ(record->version.dwPlatformId, p::VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(record->version.wProductType, c.version_product_type);
    EXPECT_EQ(record->platform, c.expected_platform);
    EXPECT_EQ(record->product_type, c.product_type);
  }
}

TEST(OsVersion, UnknownNativeArchitectureOnWindows11) {
  version_settings_scope scope;
  set_variable(L"QEL_WINDOWS_VERSION", L"10.0.22631");
  set_variable(L"QEL_NATIVE_MACHINE", L"riscv64");
  const auto e = error_of([] { detail::build_os_version(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 1630);
  EXPECT_STREQ(e->what(), "Unable to convert processor architecture (65535) to platform enumeration!");
  set_variable(L"QEL_WINDOWS_VERSION", L"10.0.19045");  // before Windows 11 the machine is not asked
  EXPECT_EQ(detail::build_os_version()->platform, platform::x64);
}

TEST(OsVersion, InstanceIsBuiltOnce) {
  const auto first = os_version::instance();
  ASSERT_NE(first, nullptr);
  // Comparing shared_ptr objects compares addresses, so this demands the same record and not just
  // an equal one.
  EXPECT_EQ(os_version::instance(), first);
  EXPECT_EQ(first->version.dwOSVersionInfoSize, 284u);
}

TEST(OsVersionConcurrency, FirstCallsFromManyThreadsShareOneRecord) {
  constexpr int kThreads = 16;
  // Sized before the threads start: each thread writes only its own element and the vector does
  // not reallocate, so no lock is needed. The elements are read only after the joins.
  std::vector<std::shared_ptr<const os_version::detail::os_version_private>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&seen, i] { seen[i] = os_version::instance(); });
  for (auto& thread : threads) thread.join();
  for (const auto& record : seen) EXPECT_EQ(record, seen[0]);
}

TEST(OsVersion, InstanceAfterTeardownIsFatal) {
  // In a child process: the teardown is final for the process.
  EXPECT_EXIT(
      {
        os_version::instance();
        detail::destroy_os_version();
        try {
          os_version::instance();
        } catch (const exceptions::fatal& e) {
          const bool expected = e.code() == static_cast<std::int32_t>(0xC0000005) &&
                                std::string(e.what()) == "Singleton already destroyed";
          // _Exit skips the static destructors, which would run the teardown again. Status 0 means
          // the expected exception, 2 a fatal one with other contents, and 1 that the second call
          // returned normally.
          std::_Exit(expected ? 0 : 2);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Platform, Names) {
  struct name_case {
    platform value;
    const wchar_t* name;
  };
  const std::vector<name_case> cases = {
      {platform::x86, L"x86"}, {platform::x64, L"x64"},     {platform::ia64, L"ia64"},
      {platform::arm, L"arm"}, {platform::arm64, L"arm64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.value));
    EXPECT_EQ(platform_name(c.value), c.name);
  }
  // Values outside the enumeration match no case and reach the throw behind the switch. The
  // message shows them unsigned, so the last one reads 4294967295.
  for (std::uint32_t value : {0u, 6u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    const auto e = error_of([value] { platform_name(static_cast<platform>(value)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), -1);
    EXPECT_EQ(std::string(e->what()), "Unable to translate platform name (" + std::to_string(value) + ")!");
  }
}

// A minimal PE image: DOS header with e_lfanew, filler, "PE\0\0" and the 20-byte file header.
std::string pe_image(std::uint16_t machine, std::int32_t nt_offset = 0x80) {
  // The offset is followed by 4 bytes of signature and 20 of file header, so the default 0x80
  // gives 152 bytes. It must be at least 64, or the signature would overwrite the DOS header.
  std::string image(static_cast<std::size_t>(nt_offset) + 24, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  for (int i = 0; i < 4; ++i) image[60 + i] = static_cast<char>(static_cast<std::uint32_t>(nt_offset) >> (8 * i));
  // The explicit length keeps the two zero bytes, at which a plain literal would end.
  image.replace(static_cast<std::size_t>(nt_offset), 4, std::string("PE\0\0", 4));
  image[nt_offset + 4] = static_cast<char>(machine & 0xFF);
  image[nt_offset + 5] = static_cast<char>(machine >> 8);
  image[nt_offset + 6] = 3;  // number of sections: anything
  return image;
}

// Here the offset need not agree with the contents: it may be negative or point past the end. The
// tail begins at byte 64, so an offset of 64 leads to its first byte.
std::string with_dos_header(std::int32_t nt_offset, const std::string& tail) {
  std::string image(64, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  // Shifting the unsigned value stores a negative offset in two's complement, low byte first: -8
  // becomes F8 FF FF FF.
  for (int i = 0; i < 4; ++i) image[60 + i] = static_cast<char>(static_cast<std::uint32_t>(nt_offset) >> (8 * i));
  return image + tail;
}

TEST(Platform, ImagePlatformOfEachMachine) {
  struct image_case {
    const char* file;
    std::uint16_t machine;
    platform expected;
  };
  const std::vector<image_case> cases = {
      {"x86.exe", 0x14C, platform::x86},      {"driver-x64.sys", 0x8664, platform::x64},
      {"itanium.dll", 0x200, platform::ia64}, {"arm32.dll", 0x1C4, platform::arm},
      {"arm64.exe", 0xAA64, platform::arm64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = test::write_file(test::sandbox_path(c.file), pe_image(c.machine));
    EXPECT_EQ(get_image_platform(root::to_wide(path)), c.expected);
  }
  // A Windows-shaped path reaches the same file through the drive table (C: is QEL_ROOT).
  test::write_file(test::sandbox_path("images/lib.dll"), pe_image(0xAA64, 0x40));
  // This image has its NT offset at 0x40, so the signature follows the 64-byte DOS header
  // directly.
  EXPECT_EQ(get_image_platform(L"C:\\images\\lib.dll"), platform::arm64);
}

TEST(Platform, ImagePlatformErrors) {
  struct error_case {
    const char* name;
    const char* file;
    std::optional<std::string> content;  // nothing: the file does not exist
    std::int32_t code;
    const char* message;  // "{}" stands for the path
  };
  // The rows stop the read at different steps. The 100-byte text is long enough and fails on 'MZ',
  // while the 42-byte header fails on its length. Offset 4096 fails only at the signature, because
  // seeking past the end of a file succeeds; -8 is refused by the seek itself. In cut.exe the
  // signature is read, but only 10 of the 20 header bytes follow.
  const std::vector<error_case> cases = {
      {"text file of 100 bytes", "notes.txt", std::string(100, 'x'), 193, "Unable to read DOS header of file '{}'!"},
      {"empty file", "empty.exe", std::string(), 193, "Unable to read DOS header of file '{}'!"},
      {"DOS header cut short", "short.exe", std::string("MZ") + std::string(40, '\0'), 193,
       "Unable to read DOS header of file '{}'!"},
      {"missing file", "missing.exe", std::nullopt, 2, "Unable to open file '{}'!"},
      {"missing folder", "nowhere/missing.exe", std::nullopt, 3, "Unable to open file '{}'!"},
      {"NT header beyond the end", "beyond.exe", with_dos_header(4096, ""), 193,
       "Unable to read NT signature of file '{}'!"},
      {"wrong signature", "ne.exe", with_dos_header(64, std::string("NE\0\0", 4) + std::string(20, '\0')), 193,
       "Unable to read NT signature of file '{}'!"},
      {"file header cut short", "cut.exe", with_dos_header(64, std::string("PE\0\0", 4) + std::string(10, '\0')), 193,
       "Unable to read NT file header of file '{}'!"},
      {"negative NT header offset", "negative.exe", with_dos_header(-8, std::string(40, '\0')), 131,
       "Unable to move to NT header of file '{}'!"},
      {"unknown machine", "mips.dll", pe_image(0x166), 1630,
       "Unable to convert image machine (358) to platform enumeration!"},
      {"non-ASCII path in the message", "bild-\u00fc.txt", std::string(10, 'x'), 193,
       "Unable to read DOS header of file '{}'!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::sandbox_path(c.file);
    if (c.content) test::write_file(path, *c.content);
    const auto e = error_of([&] { get_image_platform(root::to_wide(path)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), c.code);
    std::string expected = c.message;
    // The path is known only at run time, so it is filled in here; a message without "{}", such as
    // the one for machine 0x166 (358), stays as it is.
    root::replace_all(expected, "{}", path);
    EXPECT_EQ(e->what(), expected);
  }
}

TEST(Platform, ImageReadFailureCarriesTheReadError) {
  const std::string path = test::write_file(test::sandbox_path("locked.exe"), pe_image(0x8664));
  p::testing::failure_scope scope;
  p::testing::inject_failure("ReadFile", 33, 1, "locked.exe");
  const auto e = error_of([&] { get_image_platform(root::to_wide(path)); });
  ASSERT_TRUE(e);
  // A failing ReadFile reports its own code, not the 193 that a short read gives.
  EXPECT_EQ(e->code(), 33);
  EXPECT_EQ(std::string(e->what()), "Unable to read DOS header of file '" + path + "'!");
  EXPECT_EQ(get_image_platform(root::to_wide(path)), platform::x64);  // the file was closed and reopens
}

TEST(Environment, GetEnvironmentVariable) {
  struct variable_case {
    const char* name;
    const wchar_t* variable;
    std::optional<std::wstring> value;  // nothing: not set
    std::int32_t code;                  // of the error, when it fails
    bool fails;
  };
  // The buffer holds 32768 characters including the terminator, so 32767 is the longest value that
  // fits. One more makes the call return 32769, which counts as a failure although no error was
  // set, hence code 0.
  const std::vector<variable_case> cases = {
      {"plain value", L"QEL_TEST_VALUE", L"wert \u00fc \U0001F600", 0, false},
      {"longest value that fits", L"QEL_TEST_LONG", std::wstring(32767, L'x'), 0, false},
      {"value too long for the buffer", L"QEL_TEST_TOO_LONG", std::wstring(32768, L'x'), 0, true},
      {"missing variable", L"QEL_TEST_MISSING", std::nullopt, 203, true},
      {"empty value answers 0 without an error code", L"QEL_TEST_EMPTY", L"", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string and nullptr differ: the first sets an empty variable, the second removes it
    // and leads to code 203.
    set_variable(c.variable, c.value ? c.value->c_str() : nullptr);
    if (!c.fails) {
      EXPECT_EQ(get_environment_variable(c.variable), *c.value);
      continue;
    }
    // The rows that expect code 0 pick up whatever error is current, so an older one must be
    // cleared first.
    p::SetLastError(0);
    const auto e = error_of([&] { get_environment_variable(c.variable); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), c.code);
    EXPECT_EQ(std::string(e->what()),
              "Unable to retrieve environment variable '" + root::to_narrow(std::wstring_view(c.variable)) + "'!");
  }
}

}  // namespace
}  // namespace qel::environment
