/*
 * Basic file operations by path or by handle: making folders, finding a temporary folder and a
 * free name in it, reading sizes, times and link targets, deleting and renaming. Some functions
 * throw with the last error, others return false or an invalid handle. Where a caller goes on to
 * throw from such a result, the last error is part of the result, so create_directories and
 * open_plain_file restore or set it just before they return.
 */
#include "root/files.h"

#include <cstring>

#include "platform/errhandlingapi.h"
#include "platform/file_writers.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/ioapiset.h"
#include "platform/processenv.h"
#include "platform/shlobj.h"
#include "platform/sysinfoapi.h"
#include "platform/winbase.h"
#include "root/exceptions.h"
#include "root/file_errors.h"
#include "root/known_folders.h"
#include "root/nocase.h"
#include "root/paths.h"
#include "root/random.h"

namespace qel::files {
namespace p = qel::platform;
using detail::throw_last_error;

namespace {

// The first test is needed because INVALID_FILE_ATTRIBUTES has all bits set, the directory bit
// included: a missing path would otherwise pass as a folder.
bool is_existing_folder(const std::wstring& path) {
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY);
}

// with_path has to match the message: true when the text has a '{}' for the path, false when it
// has none.
p::WIN32_FILE_ATTRIBUTE_DATA attribute_data(const std::wstring& path, const char* message, bool with_path) {
  p::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) {
    if (with_path) throw_last_error(message, path);
    throw_last_error(message);
  }
  return data;
}

// The text of an environment reference such as "%TMP%". A reference left as written means
// the variable is unset: on Linux TMP and TEMP usually are, and the literal text would name a
// folder relative to the current directory.
std::wstring expand_temp_variable(const wchar_t* reference, const char* message) {
  wchar_t buffer[p::MAX_PATH];
  const p::DWORD count = p::ExpandEnvironmentStringsW(reference, buffer, p::MAX_PATH);
  // The count includes the closing null, so an expansion to "/tmp" returns 5 and the text takes 4.
  // A count above the buffer's length is the size that would have been needed, and the buffer then
  // holds no usable text.
  if (count == 0 || count > p::MAX_PATH) throw_last_error(message);
  std::wstring text(buffer, count - 1);
  if (text == reference) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_ENVVAR_NOT_FOUND), message);
  return text;
}

// Needs a Windows folder that starts with a drive letter: "C:\Windows" gives "C:/Temp". A path
// without a drive, such as "/windows", throws 13.
std::wstring system_drive_temp() {
  const std::wstring windows = get_known_folder(p::CSIDL_WINDOWS);
  const bool has_drive = windows.size() >= 4 && windows[1] == L':' &&
                         ((windows[0] >= L'a' && windows[0] <= L'z') || (windows[0] >= L'A' && windows[0] <= L'Z'));
  if (!has_drive) throw exceptions::error(13, "Unable to retrieve the system drive letter!");
  return windows.substr(0, 2) + L"/Temp";
}

// Creates the candidate folder and checks that files can be added to it.
std::wstring usable_temp_folder(const std::wstring& candidate) {
  if (!create_directories(candidate)) throw_last_error("Unable to create directory '{}'!", candidate);
  // Asking for the rights to add files and subfolders makes the open itself the test, and nothing
  // is written. A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. The handle closes on
  // return.
  handle_holder folder(p::CreateFileW(candidate.c_str(), p::FILE_ADD_FILE | p::FILE_ADD_SUBDIRECTORY,
                                      p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                      p::OPEN_EXISTING, p::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) throw_last_error("Unable to open directory '{}' for writing!", candidate);
  return candidate;
}

}  // namespace

// Tries the full path first, so the usual case costs one call, and walks the parents only when one
// is missing. For "a/b/c" the calls are "a/b/c", "a/", "a/b/" and "a/b/c" again. An existing
// folder counts as success; an existing file gives false with ERROR_ALREADY_EXISTS.
bool create_directories(const std::wstring& path) {
  if (p::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const p::DWORD error = p::GetLastError();
  if (error == p::ERROR_ALREADY_EXISTS) {
    if (is_existing_folder(path)) return true;
    // The attribute query may have changed the last error, which callers read for the reason.
    p::SetLastError(p::ERROR_ALREADY_EXISTS);
    return false;
  }
  if (error != p::ERROR_PATH_NOT_FOUND) return false;
  // A separator at position 0 (the root) is never a cut; failures on the way are ignored,
  // the last call tells.
  for (auto at = path.find_first_of(L"\\/", 1); at != std::wstring::npos; at = path.find_first_of(L"\\/", at + 1))
    p::CreateDirectoryW(path.substr(0, at + 1).c_str(), nullptr);
  if (p::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const p::DWORD remembered = p::GetLastError();
  // The folder may exist by now although the call failed: with "a/b/" the loop itself has made it,
  // and another process may have been faster.
  if (is_existing_folder(path)) return true;
  p::SetLastError(remembered);
  return false;
}

// Takes the first candidate that can be created and opened for adding files. A failure just moves
// on to the next one, and what went wrong is dropped.
std::wstring get_temp_directory() {
  // %TMPDIR% is Linux's own variable, tried after the two Windows names.
  const std::pair<const wchar_t*, const char*> variables[] = {
      {L"%TMP%", "Unable to expand %TMP% environment variable!"},
      {L"%TEMP%", "Unable to expand %TEMP% environment variable!"},
      {L"%TMPDIR%", "Unable to expand %TMPDIR% environment variable!"},
  };
  for (const auto& [reference, message] : variables) {
    try {
      return usable_temp_folder(expand_temp_variable(reference, message));
    } catch (const std::exception&) {
    }
  }
  try {
    return usable_temp_folder(root::path_join(get_known_folder(p::CSIDL_WINDOWS), L"Temp"));
  } catch (const std::exception&) {
  }
  // The last candidate stands outside a try block, so its exception is the one the caller sees
  // when nothing works.
  return usable_temp_folder(system_drive_temp());
}

// The name was free when it was looked up but is not reserved, so the caller must create the file
// in a way that fails if it exists, as the driver copy does with CopyFileW. The random number is
// padded to 16 hex digits, so names with the same prefix and extension have the same length.
std::wstring make_unique_temp_name(const std::wstring& folder, const std::wstring& prefix,
                                   const std::wstring& extension) {
  for (;;) {
    const std::wstring name =
        root::to_wide(root::format("{}/{}{:016x}.{}", folder, prefix, root::random64(), extension));
    if (p::GetFileAttributesW(name.c_str()) == p::INVALID_FILE_ATTRIBUTES) return name;
  }
}

// A link is not plain even when it points to an ordinary file, because its own reparse bit counts.
bool is_plain_file(std::uint32_t attributes) {
  return (attributes & (p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DEVICE | p::FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Opens the link itself instead of its target, then judges the opened handle. Checking the path
// before the open would leave a moment in which the file could be exchanged.
handle_holder open_plain_file(const std::wstring& path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t flags) {
  handle_holder file(p::CreateFileW(path.c_str(), access, share, nullptr, p::OPEN_EXISTING,
                                    flags | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return file;
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (p::GetFileInformationByHandle(file.get(), &info) && is_plain_file(info.dwFileAttributes)) return file;
  // Closing comes before the error is set, since the close may change the last error. The caller
  // gets an invalid holder and ERROR_ACCESS_DENIED, also when the attributes could not be read.
  file.reset();
  p::SetLastError(p::ERROR_ACCESS_DENIED);
  return file;
}

std::int64_t get_file_size(p::HANDLE file) {
  p::LARGE_INTEGER size{};
  if (!p::GetFileSizeEx(file, &size)) throw_last_error("Unable to get file size!");
  return size.QuadPart;
}

std::int64_t get_file_size(const std::wstring& path) {
  const auto data = attribute_data(path, "Unable to get size of file '{}'!", true);
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// The result is in raw FILETIME ticks of 100 ns, unlike get_creation_time, so the two cannot be
// compared directly.
std::uint64_t get_last_write_time(const std::wstring& path) {
  return p::filetime_to_u64(attribute_data(path, "Failed to get file write time '{}'", true).ftLastWriteTime);
}

std::uint64_t get_creation_time(const std::wstring& path) {
  const auto data = attribute_data(path, "Failed to get file creation time", false);
  // Gives whole seconds since 1970, rounded down: 25000000 ticks after the epoch become 2.
  return (p::filetime_to_u64(data.ftCreationTime) - p::FILETIME_UNIX_EPOCH) / 10000000;
}

writers writers_of(p::HANDLE file) {
  p::BOOL written = p::FALSE;
  if (p::QueryFileWriters(file, &written)) return written ? writers::some : writers::none;
  // A failed query is kept apart from none, so a caller does not take it for proof that nobody
  // writes.
  return writers::unknown;
}

writers writers_of(const std::wstring& path) {
  const handle_holder file = open_plain_file(
      path, p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, p::FILE_ATTRIBUTE_NORMAL);
  if (file.valid()) return writers_of(file.get());
  // The open failed, and the attributes tell why it matters: a missing path, folder, link or
  // device has no writers to report, while a plain file that could not be opened stays unknown.
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  if (attributes == p::INVALID_FILE_ATTRIBUTES || !is_plain_file(attributes)) return writers::none;
  return writers::unknown;
}

bool is_sys_file(const std::wstring& path) {
  // The length test comes first, since size() - 4 would wrap for a shorter path and substr would
  // throw.
  return path.size() >= 4 && nocase::compare(std::wstring_view(path).substr(path.size() - 4), L".sys") == 0;
}

bool delete_file(const std::wstring& path) {
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY)) return false;
  p::SetFileAttributesW(path.c_str(), 0);  // a read-only file can go too
  return p::DeleteFileW(path.c_str());
}

// Renames the open file and fails if the new name is taken, because ReplaceIfExists is 0. The
// handle must have been opened with the right to delete.
bool rename_by_handle(p::HANDLE file, const std::wstring& new_name) {
  if (file == p::INVALID_HANDLE_VALUE || new_name.empty()) throw exceptions::error(87);
  // The name sits at the end of the structure, so the buffer has room for it and a closing null.
  // FileNameLength leaves that null out: a name of five characters takes six places and reports
  // the bytes of five.
  const std::size_t bytes = offsetof(p::FILE_RENAME_INFO, FileName) + sizeof(p::WCHAR) * (new_name.size() + 1);
  std::vector<std::uint8_t> buffer(bytes, 0);
  auto* info = reinterpret_cast<p::FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = 0;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<p::DWORD>(sizeof(p::WCHAR) * new_name.size());
  std::memcpy(info->FileName, new_name.c_str(), sizeof(p::WCHAR) * (new_name.size() + 1));
  return p::SetFileInformationByHandle(file, p::FileRenameInfo, info, static_cast<p::DWORD>(bytes));
}

std::shared_ptr<std::uint8_t[]> get_reparse_data(p::HANDLE file) {
  // The array starts out zeroed and has the full size whatever the system returns, so a reader can
  // look at fixed offsets without knowing the returned length.
  auto buffer = std::make_shared<std::uint8_t[]>(reparse_buffer_size);
  p::DWORD returned = 0;
  if (!p::DeviceIoControl(file, p::FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(),
                          static_cast<p::DWORD>(reparse_buffer_size), &returned, nullptr))
    throw_last_error("Unable to retrieve reparse data buffer!");
  return buffer;
}

std::wstring get_reparse_target(const std::wstring& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link and not what it points to, and
  // FILE_FLAG_BACKUP_SEMANTICS lets the link be a folder.
  handle_holder file(p::CreateFileW(path.c_str(), p::SYNCHRONIZE, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                    p::FILE_FLAG_BACKUP_SEMANTICS | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) throw_last_error("Unable to open file '{}'!", path);
  const auto data = get_reparse_data(file.get());
  std::uint32_t tag = 0;
  std::uint16_t name_offset = 0, name_length = 0;
  std::memcpy(&tag, data.get(), sizeof tag);
  // After the 8 bytes of tag, length and reserved field come the offset and length of the
  // substitute name, both in bytes.
  std::memcpy(&name_offset, data.get() + 8, sizeof name_offset);
  std::memcpy(&name_length, data.get() + 10, sizeof name_length);
  std::size_t path_buffer = 0;
  switch (tag) {
    case p::IO_REPARSE_TAG_MOUNT_POINT:
      // The names start after 8 bytes of header and four 16-bit fields, so at 16. A symbolic link
      // has 4 bytes of flags in between, so there they start at 20.
      path_buffer = 16;
      break;
    case p::IO_REPARSE_TAG_SYMLINK:
      path_buffer = 20;
      break;
    default:
      throw exceptions::error(1608, "The reparse tag is not recognized ({:#010x})!", tag);
  }
  const std::size_t start = path_buffer + name_offset;
  // Offset and length come from the link's data and are checked before the copy. Both are 16-bit,
  // so the sum is at most 20 + 65535 + 65535 and cannot overflow.
  if (start + name_length > reparse_buffer_size) throw exceptions::error(13, "Unable to retrieve reparse data buffer!");
  std::wstring name(name_length / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), data.get() + start, name.size() * sizeof(wchar_t));
  if (name.compare(0, 4, L"\\??\\") == 0) name.erase(0, 4);
  return name;
}

}  // namespace qel::files
