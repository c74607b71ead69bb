/*
 * Answers which Windows version and platform the program sees, which platform an executable file
 * was built for, and what an environment variable holds. The version record is built on the first
 * call of os_version::instance and shared from then on: an unlocked look at the published pointer
 * comes first, then a second look under the creation lock, then the build. Teardown marks the
 * holder destroyed, after which a call that finds no record throws instead of building anew. The
 * file and variable queries use none of this state.
 */
#include "root/environment.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/processenv.h"
#include "platform/sysinfoapi.h"
#include "root/exceptions.h"
#include "root/handles.h"

namespace qel::environment {
namespace p = qel::platform;
namespace {

using rtl_get_version_fn = p::NTSTATUS (*)(p::RTL_OSVERSIONINFOEXW*);
using get_product_info_fn = p::BOOL (*)(p::DWORD, p::DWORD, p::DWORD, p::DWORD, p::DWORD*);

template <typename Fn>
Fn find_function(const wchar_t* module_name, const char* function_name) {
  // GetModuleHandleW finds only modules that are already loaded and takes no reference, which
  // suits ntdll and kernel32 because they stay loaded for the life of the process.
  p::HMODULE module = p::GetModuleHandleW(module_name);
  if (module == nullptr)
    exceptions::throw_last_error("GetModuleHandleW ({})", module_name);
  p::FARPROC function = p::GetProcAddress(module, function_name);
  if (function == nullptr)
    exceptions::throw_last_error("GetProcAddress ({})", function_name);
  return reinterpret_cast<Fn>(function);
}

platform native_platform() {
  const auto architecture = p::GetUserSharedData().NativeProcessorArchitecture;
  switch (architecture) {
    case p::PROCESSOR_ARCHITECTURE_INTEL:
      return platform::x86;
    case p::PROCESSOR_ARCHITECTURE_ARM:
      return platform::arm;
    case p::PROCESSOR_ARCHITECTURE_IA64:
      return platform::ia64;
    case p::PROCESSOR_ARCHITECTURE_AMD64:
      return platform::x64;
    case p::PROCESSOR_ARCHITECTURE_ARM64:
      return platform::arm64;
    default:
      throw exceptions::error(1630, "Unable to convert processor architecture ({}) to platform enumeration!",
                              std::uint32_t{architecture});
  }
}

// The guarded static holder. Its members are trivially destructible, so the "destroyed" marker
// stays readable while static destructors run.
struct version_holder {
  std::atomic<std::mutex*> creation_lock{nullptr};
  // Null before the first build and again after teardown; the heap-allocated shared_ptr it points
  // to is not changed once published.
  std::atomic<const std::shared_ptr<const os_version::detail::os_version_private>*> record{nullptr};
  std::atomic<bool> destroyed{false};
};
// Constant initialization puts the holder in place before any dynamic initializer runs, so
// instance() can be called while other static objects are constructed.
constinit version_holder g_version;

// Until the lifetime singletons own the teardown, the end of static destruction is the at-exit
// point.
struct version_teardown {
  ~version_teardown() { detail::destroy_os_version(); }
} g_teardown;

[[noreturn]] void throw_destroyed() {
  throw exceptions::fatal(static_cast<std::int32_t>(0xC0000005), "Singleton already destroyed");
}

std::mutex& creation_lock() {
  std::mutex* lock = g_version.creation_lock.load();
  if (lock != nullptr) return *lock;
  // The published mutex is never freed, so a thread that holds it during teardown still has a live
  // lock.
  auto* created = new std::mutex;
  // When the exchange fails it writes the winner's pointer into `lock`, and the loser returns that
  // one.
  if (!g_version.creation_lock.compare_exchange_strong(lock, created)) {
    delete created;  // another thread published its own first
    return *lock;
  }
  return *created;
}

// Reads exactly `size` bytes or throws the Part's message with the read error or 193.
void read_exact(p::HANDLE file, void* buffer, p::DWORD size, const char* message, const std::wstring& path) {
  p::DWORD got = 0;
  if (!p::ReadFile(file, buffer, size, &got, nullptr))
    exceptions::throw_last_error(message, path);
  // A read that meets the end of the file succeeds with fewer bytes and sets no error, so the code
  // is fixed: 42 of 64 bytes gives 193.
  if (got < size) throw exceptions::error(193, message, path);
}

}  // namespace

std::wstring platform_name(platform value) {
  switch (value) {
    case platform::x86:
      return L"x86";
    case platform::x64:
      return L"x64";
    case platform::ia64:
      return L"ia64";
    case platform::arm:
      return L"arm";
    case platform::arm64:
      return L"arm64";
  }
  throw exceptions::error(-1, "Unable to translate platform name ({})!", value);
}

platform platform_from_image_machine(std::uint16_t machine) {
  switch (machine) {
    case 0x14C:
      return platform::x86;
    case 0x8664:
      return platform::x64;
    case 0x200:
      return platform::ia64;
    case 0x1C4:
      return platform::arm;
    case 0xAA64:
      return platform::arm64;
    default:
      throw exceptions::error(1630, "Unable to convert image machine ({}) to platform enumeration!", machine);
  }
}

platform get_image_platform(const std::wstring& path) {
  p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_DELETE, nullptr,
                                  p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == p::INVALID_HANDLE_VALUE)
    exceptions::throw_last_error("Unable to open file '{}'!", path);
  const handles::file_handle closer(file);
  std::uint8_t dos[64];
  read_exact(file, dos, sizeof dos, "Unable to read DOS header of file '{}'!", path);
  if (dos[0] != 'M' || dos[1] != 'Z') throw exceptions::error(193, "Unable to read DOS header of file '{}'!", path);
  p::LARGE_INTEGER offset{};
  // The offset is stored low byte first: 80 00 00 00 gives 128. It is signed, so F8 FF FF FF
  // becomes -8, which the seek then refuses.
  offset.QuadPart =
      static_cast<std::int32_t>(dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<std::uint32_t>(dos[63]) << 24);
  if (!p::SetFilePointerEx(file, offset, nullptr, p::FILE_BEGIN))
    exceptions::throw_last_error("Unable to move to NT header of file '{}'!",
                            path);
  std::uint8_t signature[4];
  read_exact(file, signature, sizeof signature, "Unable to read NT signature of file '{}'!", path);
  if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0)
    throw exceptions::error(193, "Unable to read NT signature of file '{}'!", path);
  // Only the first two bytes are used, but all 20 must be present, so a truncated header is an
  // error.
  std::uint8_t header[20];
  read_exact(file, header, sizeof header, "Unable to read NT file header of file '{}'!", path);
  return platform_from_image_machine(static_cast<std::uint16_t>(header[0] | header[1] << 8));
}

namespace detail {

std::shared_ptr<const os_version::detail::os_version_private> build_os_version() {
  auto record = std::make_shared<os_version::detail::os_version_private>();
  record->version = {};
  record->version.dwOSVersionInfoSize = sizeof(p::RTL_OSVERSIONINFOEXW);
  record->product_type = 0;
  find_function<rtl_get_version_fn>(L"ntdll", "RtlGetVersion")(&record->version);
  const auto& v = record->version;
  // Before Windows 11 the program (x64) sees its own platform, even under emulation.
  record->platform = (v.dwMajorVersion < 10 || v.dwBuildNumber < 22000) ? platform::x64 : native_platform();
  // GetProductInfo exists from version 6.0 on; looking it up on 5.2 would throw, so product_type
  // stays 0 there.
  if (v.dwMajorVersion >= 6) {
    p::DWORD type = 0;
    find_function<get_product_info_fn>(L"kernel32", "GetProductInfo")(v.dwMajorVersion, v.dwMinorVersion, 0, 0, &type);
    record->product_type = type;
  }
  return record;
}

void destroy_os_version() {
  // The mark goes first: a caller that finds the record taken away then also finds the mark and
  // throws.
  g_version.destroyed.store(true);
  delete g_version.record.exchange(nullptr);
}

}  // namespace detail

std::shared_ptr<const os_version::detail::os_version_private> os_version::instance() {
  if (const auto* record = g_version.record.load(std::memory_order_acquire)) return *record;
  if (g_version.destroyed.load()) throw_destroyed();
  std::lock_guard guard(creation_lock());
  // Another thread may have built the record while this one waited for the lock.
  if (const auto* record = g_version.record.load(std::memory_order_relaxed)) return *record;
  if (g_version.destroyed.load()) throw_destroyed();
  auto* created = new std::shared_ptr<const detail::os_version_private>(environment::detail::build_os_version());
  g_version.record.store(created, std::memory_order_release);
  return *created;
}

std::wstring get_environment_variable(const wchar_t* name) {
  // Not filled first: only what the call writes is read (zeroing 128 KiB faulted in fresh pages).
  const auto buffer = std::make_unique_for_overwrite<wchar_t[]>(32768);
  const p::DWORD result = p::GetEnvironmentVariableW(name, buffer.get(), 32768);
  // On success the result excludes the terminator and is at most 32767; a value of 32768
  // characters returns the size it needs, 32769. An empty value returns 0 and so throws like a
  // missing one.
  if (result == 0 || result > 32768)
    exceptions::throw_last_error("Unable to retrieve environment variable '{}'!", name);
  return std::wstring(buffer.get(), result);
}

}  // namespace qel::environment
