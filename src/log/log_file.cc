#include "log/log_file.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cstddef>
#include <cstring>
#include <gsl/narrow>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/libloaderapi.h"
#include "platform/ntifs.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/paths.h"
#include "root/random.h"
#include "root/strings.h"

namespace qel::log::detail {
namespace {

namespace p = qel::platform;

constexpr p::DWORD kLogAccess = p::DELETE | p::FILE_READ_DATA | p::FILE_APPEND_DATA;  // 0x10005
constexpr p::DWORD kShareAll = p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE;
constexpr unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
constexpr std::size_t kNameBufferSize = 64 * 1024;

using query_information_file = p::NTSTATUS (*)(p::HANDLE, p::IO_STATUS_BLOCK*, p::PVOID, p::ULONG,
                                               p::FILE_INFORMATION_CLASS);
using set_information_file = query_information_file;
using status_to_dos_error = p::ULONG (*)(p::NTSTATUS);

// Resolved once per process; a static's initialisation is thread-safe.
template <typename Fn>
Fn ntdll(const char* name) {
  return reinterpret_cast<Fn>(get_ntdll_function(name));
}
query_information_file query_function() {
  static const auto fn = ntdll<query_information_file>("NtQueryInformationFile");
  return fn;
}
set_information_file set_function() {
  static const auto fn = ntdll<set_information_file>("NtSetInformationFile");
  return fn;
}
status_to_dos_error status_function() {
  static const auto fn = ntdll<status_to_dos_error>("RtlNtStatusToDosError");
  return fn;
}

bool set_information(p::HANDLE file, void* information, std::size_t size, p::FILE_INFORMATION_CLASS kind) {
  p::IO_STATUS_BLOCK io{};
  const p::NTSTATUS status = set_function()(file, &io, information, gsl::narrow<p::ULONG>(size), kind);
  p::SetLastError(status_function()(status));
  return status >= 0;
}

shared_file share(p::HANDLE handle) { return std::make_shared<files::handle_holder>(handle); }

std::wstring folder_of(const std::wstring& path) { return files::get_parent_directory(path); }
std::wstring in_folder(const std::wstring& folder, const std::wstring& name) { return folder + L"/" + name; }

p::HANDLE open_existing(const std::wstring& path, p::DWORD access) {
  return p::CreateFileW(path.c_str(), access, kShareAll, nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A rotated file that cannot be given its old name is deleted, now or at the next restart.
void discard(p::HANDLE file, const std::wstring& folder, const std::wstring& rotation_name) {
  if (nt_delete_by_handle(file)) return;
  p::MoveFileExW(in_folder(folder, rotation_name).c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT);
}

// The old file is held open (without delete sharing on Windows): move it aside and delete it
// through its own handle, then try the old name once more.
void replace_held_old_file(p::HANDLE file, const std::wstring& folder, const std::wstring& name,
                           const std::wstring& rotation_name) {
  const std::wstring old_name = name + L".old";
  files::handle_holder old(open_existing(in_folder(folder, old_name), p::DELETE));
  if (!old.valid()) return discard(file, folder, rotation_name);
  const std::wstring deletion_name = marked_name(name, L"to_delete", root::random64());
  if (!nt_rename_by_handle(old.get(), deletion_name)) return discard(file, folder, rotation_name);
  if (!nt_delete_by_handle(old.get()))
    p::MoveFileExW(in_folder(folder, deletion_name).c_str(), nullptr, p::MOVEFILE_DELAY_UNTIL_REBOOT);
  if (!nt_rename_by_handle(file, old_name)) discard(file, folder, rotation_name);
}

// The new file under its temporary name, with its mark, renamed into place. Returns an invalid
// holder when another process created the log meanwhile (the temporary file is deleted).
files::handle_holder create_log_file(const std::wstring& path) {
  const std::wstring temporary = temporary_name(path, root::random64(), root::random64());
  files::handle_holder file(p::CreateFileW(temporary.c_str(), kLogAccess, kShareAll, nullptr, p::CREATE_NEW,
                                           p::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    exceptions::throw_last_error(L"Failed to create new log file '{}'",
                            temporary);
  p::DWORD written = 0;
  if (!p::WriteFile(file.get(), kByteOrderMark, sizeof kByteOrderMark, &written, nullptr))
    exceptions::throw_last_error();
  if (files::rename_by_handle(file.get(), path)) return file;
  p::DeleteFileW(temporary.c_str());
  return files::handle_holder();
}

// The log file itself, never what a link in its place names: the kind of file is then read
// from the handle (refuse_extra_links), so a link swapped in after any check is not followed.
p::HANDLE open_existing_log(const std::wstring& path) {
  return p::CreateFileW(path.c_str(), kLogAccess, kShareAll, nullptr, p::OPEN_EXISTING,
                        p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A log file with a second name (a hard link, or a symbolic link in its place) would let the
// program, which usually runs as root, append to a file somebody else chose; a FIFO, device or
// folder is no log file either. Decided on the open handle, never on the path.
void refuse_extra_links(p::HANDLE file, const std::wstring& path) {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!p::GetFileInformationByHandle(file, &info)) exceptions::throw_last_error();
  if (info.nNumberOfLinks != 1 || !files::is_plain_file(info.dwFileAttributes))
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_HANDLE_STATE),
                            L"Refused log file '{}': it is a link, not a plain file or has another name", path);
}

bool starts_with_mark(p::HANDLE file) {
  unsigned char head[3] = {};
  p::DWORD read = 0;
  p::OVERLAPPED at_start{};
  if (!p::ReadFile(file, head, sizeof head, &read, &at_start)) {
    if (p::GetLastError() != p::ERROR_HANDLE_EOF) exceptions::throw_last_error();
    read = 0;
  }
  return read == sizeof head && std::memcmp(head, kByteOrderMark, sizeof head) == 0;
}

}  // namespace

p::FARPROC get_ntdll_function(const char* name) {
  const p::HMODULE module = p::GetModuleHandleW(L"ntdll.dll");
  if (module == nullptr)
    exceptions::throw_last_error("GetModuleHandleW ({})", "ntdll.dll");
  const p::FARPROC function = p::GetProcAddress(module, name);
  if (function == nullptr)
    exceptions::throw_last_error("GetProcAddress ({})", name);
  return function;
}

std::wstring nt_file_name_by_handle(p::HANDLE file) {
  std::vector<unsigned char> buffer(kNameBufferSize);
  p::IO_STATUS_BLOCK io{};
  const p::NTSTATUS status = query_function()(file, &io, buffer.data(), gsl::narrow<p::ULONG>(buffer.size()),
                                              p::FileNameInformation);
  if (status < 0) throw exceptions::error(status, "Unable to retrieve a file name!");
  const auto* info = reinterpret_cast<const p::FILE_NAME_INFORMATION*>(buffer.data());
  const std::wstring name(info->FileName, info->FileNameLength / sizeof(p::WCHAR));
  const std::size_t separator = name.find_last_of(L"/\\");
  return separator == std::wstring::npos ? name : name.substr(separator + 1);
}

bool nt_rename_by_handle(p::HANDLE file, const std::wstring& new_name) {
  const std::size_t name_bytes = new_name.size() * sizeof(p::WCHAR);
  std::vector<unsigned char> buffer(offsetof(p::FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(p::WCHAR));
  auto* info = reinterpret_cast<p::FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = 1;
  info->RootDirectory = nullptr;
  info->FileNameLength = gsl::narrow<p::ULONG>(name_bytes);
  std::memcpy(info->FileName, new_name.data(), name_bytes);
  return set_information(file, info, buffer.size(), p::FileRenameInformation);
}

bool nt_delete_by_handle(p::HANDLE file) {
  p::FILE_DISPOSITION_INFORMATION info{1};
  return set_information(file, &info, sizeof info, p::FileDispositionInformation);
}

std::wstring temporary_name(const std::wstring& path, std::uint64_t r1, std::uint64_t r2) {
  p::GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(r1);
  guid.Data2 = static_cast<std::uint16_t>(r1 >> 32);
  guid.Data3 = static_cast<std::uint16_t>(((r1 >> 48) & 0x0FFF) + 0x4000);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(r2 >> (8 * i));
  guid.Data4[0] = static_cast<std::uint8_t>((r2 & 0x3F) | 0x80);
  return path + L".tmp." + root::guid_to_string(guid);
}

std::wstring marked_name(const std::wstring& name, const wchar_t* mark, std::uint64_t random) {
  return fmt::format(L"{}.{}.{:016x}", name, mark, random);
}

void rotate_log_file(p::HANDLE file, const std::wstring& log_path) {
  const std::wstring folder = folder_of(log_path);
  const std::wstring name = nt_file_name_by_handle(file);
  if (name.size() < 4 || name.compare(name.size() - 4, 4, L".log") != 0) return;
  const std::wstring rotation_name = marked_name(name, L"to_rotate", root::random64());
  if (!nt_rename_by_handle(file, rotation_name)) return;  // tried again at the next size check
  if (nt_rename_by_handle(file, name + L".old")) return;
  replace_held_old_file(file, folder, name, rotation_name);
}

shared_file open_log_file(const std::wstring& path, bool second_attempt) {
  // Mended: when another process creates the log between our failed open and the rename of
  // the new file into place, the existing log is opened once more instead of writing on into
  // the temporary file, which is deleted and would take every later line with it.
  for (int attempt = 0;; ++attempt) {
    files::handle_holder file(open_existing_log(path));
    if (!file.valid()) {
      const p::DWORD error = p::GetLastError();
      if (error == p::ERROR_PATH_NOT_FOUND) files::create_directories(folder_of(path));
      else if (error != p::ERROR_FILE_NOT_FOUND)
        throw exceptions::error(static_cast<std::int32_t>(error), L"Failed to open log file '{}'", path);
      files::handle_holder created = create_log_file(path);
      if (created.valid()) return share(created.release());
      if (attempt == 0) continue;
      throw exceptions::error(static_cast<std::int32_t>(p::ERROR_ALREADY_EXISTS), L"Failed to open log file '{}'", path);
    }
    refuse_extra_links(file.get(), path);
    if (starts_with_mark(file.get())) return share(file.release());
    if (second_attempt) throw exceptions::error(-1, L"BOM not present in '{}'", path);
    rotate_log_file(file.get(), path);
    file.reset();
    return open_log_file(path, true);
  }
}

}  // namespace qel::log::detail
