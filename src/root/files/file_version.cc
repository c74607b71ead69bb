// Version numbers of executable files from their version resources.
#include <optional>

#include "platform/fileapi.h"
#include "platform/winbase.h"
#include "platform/winver.h"
#include "root/file_errors.h"
#include "root/files.h"
#include "root/systools.h"

namespace qel::files {
namespace p = qel::platform;
using detail::throw_last_error;

namespace {

inline constexpr p::DWORD kCopyKeptAttributes = 0x3126;  // hidden, system, archive, temporary, ...

// The temporary copy of a ".sys" file, deleted when the read ends; a failing deletion is
// swallowed.
class temporary_copy {
 public:
  explicit temporary_copy(std::wstring name) : name_(std::move(name)) {}
  temporary_copy(const temporary_copy&) = delete;
  temporary_copy& operator=(const temporary_copy&) = delete;
  ~temporary_copy() {
    try {
      delete_file(name_);
    } catch (...) {
    }
  }
  const std::wstring& name() const { return name_; }

 private:
  std::wstring name_;
};

FileVersion read_version(const std::wstring& file) {
  const p::DWORD size = p::GetFileVersionInfoSizeW(file.c_str(), nullptr);
  if (size == 0) throw_last_error("GetFileVersionInfoSizeW");
  std::vector<std::uint8_t> buffer(size);
  if (!p::GetFileVersionInfoW(file.c_str(), 0, size, buffer.data())) throw_last_error("GetFileVersionInfoW");
  void* value = nullptr;
  p::UINT length = 0;
  if (!p::VerQueryValueW(buffer.data(), L"\\", &value, &length)) throw_last_error("VerQueryValueW");
  const auto* fixed = static_cast<const p::VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != 0xFEEF04BD) throw_last_error("VerQueryValueW signature is invalid");
  return FileVersion{static_cast<std::uint16_t>(fixed->dwFileVersionMS >> 16),
                     static_cast<std::uint16_t>(fixed->dwFileVersionMS),
                     static_cast<std::uint16_t>(fixed->dwFileVersionLS >> 16),
                     static_cast<std::uint16_t>(fixed->dwFileVersionLS)};
}

// Drivers are read through a copy. The copy is created exclusively and without following
// links (CopyFileW with fail-if-exists), so a name planted in the temporary folder is never
// written through; only a copy this call made is deleted afterwards.
FileVersion read_sys_version(const std::wstring& path) {
  if (systools::is_current_process_protected()) throw exceptions::error("Cannot query a .sys file version from PPL process '{}'", path);
  const std::wstring name = make_unique_temp_name(get_temp_directory(), L"qel", L"tmp");
  if (!p::CopyFileW(path.c_str(), name.c_str(), p::TRUE)) throw exceptions::error("Unable to make a .sys copy");
  const temporary_copy copy(name);
  const p::DWORD attributes = p::GetFileAttributesW(name.c_str());
  if (attributes != p::INVALID_FILE_ATTRIBUTES) {
    const p::DWORD kept = attributes & kCopyKeptAttributes;
    p::SetFileAttributesW(name.c_str(), kept != 0 ? kept : p::FILE_ATTRIBUTE_NORMAL);
  }
  return read_version(copy.name());
}

}  // namespace

FileVersion get_file_version(const std::wstring& path) {
  try {
    return is_sys_file(path) ? read_sys_version(path) : read_version(path);
  } catch (const std::exception&) {
    std::throw_with_nested(exceptions::error("get_version: '{}'", path));
  }
}

}  // namespace qel::files
