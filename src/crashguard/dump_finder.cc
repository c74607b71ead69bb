#include "crashguard/dump_finder.h"

#include <exception>
#include <utility>
#include <vector>

#include "crashguard/crash_guard_exception.h"
#include "crashguard/program_file.h"
#include "kalvik/log_folder.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/shlwapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "root/directory_listing.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/paths.h"
#include "root/registry.h"
#include "root/text.h"

namespace qel::crashguard {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("dmp_analyze", "D7F0A4B2")

constexpr std::wstring_view kDefaultUserMasks = L"unp*.mdmp;*.dmp";
constexpr std::wstring_view kDefaultKernelMasks = L"*.dmp";
constexpr const wchar_t* kCrashControlKey = L"System\\CurrentControlSet\\Control\\CrashControl";
constexpr std::int32_t kPathTooLong = 111;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Every piece before a ';' is a mask, even an empty one; the text after the last ';' only
// when it is not empty.
std::vector<std::wstring> SplitMasks(std::wstring_view masks, std::wstring_view fallback) {
  if (masks.empty()) masks = fallback;
  std::vector<std::wstring> result;
  for (std::size_t start = 0;;) {
    const std::size_t end = masks.find(L';', start);
    if (end == std::wstring_view::npos) {
      if (start < masks.size()) result.emplace_back(masks.substr(start));
      return result;
    }
    result.emplace_back(masks.substr(start, end - start));
    start = end + 1;
  }
}

// The files of `folder` matching `mask`; an empty mask matches nothing. A found name that
// holds '\\' cannot be addressed (the file functions read it as a separator, so the path would
// name another file): it is logged as skipped.
std::vector<std::wstring> ListFiles(const std::wstring& folder, const std::wstring& mask, bool recursive) {
  if (mask.empty()) return {};
  std::vector<std::wstring> found = files::enum_directory(folder, mask, recursive, true);
  std::erase_if(found, [&](const std::wstring& path) {
    if (path.find(L'\\', folder.size()) == std::wstring::npos) return false;
    log::Stream(log::level::warning, QEL_SITE)
        << L"Skipped '" << path << L"': a file name holding '\\' cannot be addressed";
    return true;
  });
  return found;
}

// A link (to anything) or a FIFO, socket or device is no dump: the folder is writable by
// ordinary users, and what a planted link names is not theirs to report or to delete.
bool IsNoRegularFile(const std::wstring& path) {
  constexpr p::DWORD kNotRegular =
      p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DEVICE;
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & kNotRegular) != 0;
}

// Before 1970 the time is 0: the unsigned difference would be a time far in the future.
std::int64_t TimeSince1970(std::uint64_t file_time) {
  if (file_time < p::FILETIME_UNIX_EPOCH) return 0;
  const auto ticks = static_cast<std::int64_t>((file_time - p::FILETIME_UNIX_EPOCH));
  return ticks / kTicksPerSecond * kTicksPerSecond;
}

// Appends the entry of one found path; a file that vanished or cannot be read is logged and
// skipped, one that is no regular file is skipped.
void AppendEntry(std::vector<DumpEntry>& entries, const std::wstring& path, DumpKind kind) {
  try {
    // A file that vanished fails below, at its time.
    if (IsNoRegularFile(path)) return;
    DumpEntry entry{path, kind, TimeSince1970(files::get_last_write_time(path))};
    entries.push_back(std::move(entry));
  } catch (const exceptions::error& e) {
    log::LogException(log::level::error, QEL_SITE, e,
                      ("Error converting file '" + root::to_narrow(path) + "' to dump entry").c_str());
  }
}

void AppendFullKernelDumps(std::vector<DumpEntry>& entries, const std::vector<std::wstring>& masks) {
  const std::wstring dump_file = GetDumpRegistrySetting(L"DumpFile");
  const std::wstring name = detail::FileNameOf(dump_file);
  const std::wstring parent = files::get_parent_directory(dump_file);
  for (const std::wstring& found : ListFiles(parent, name, false))
    for (const std::wstring& mask : masks)
      for (const std::wstring& matched : ListFiles(parent, mask, false))
        if (matched == found) AppendEntry(entries, matched, KernelFullDump);
}

void AppendMiniKernelDumps(std::vector<DumpEntry>& entries, const std::vector<std::wstring>& masks) {
  const std::wstring folder = GetDumpRegistrySetting(L"MinidumpDir");
  for (const std::wstring& mask : masks)
    for (const std::wstring& found : ListFiles(folder, mask, false)) AppendEntry(entries, found, KernelMiniDump);
}

bool DeleteLogged(const std::wstring& path, const wchar_t* what) {
  if (files::delete_file(path)) return true;
  const p::DWORD error = p::GetLastError();
  log::Stream(log::level::warning, QEL_SITE) << what << path << L" due to error: " << error;
  return false;
}

}  // namespace

DumpFinder::DumpFinder(DumpFinderConfig config) : folder_(std::move(config.folder)), prefix_(std::move(config.prefix)) {
  if (folder_.empty()) {
    std::wstring derived = kalvik::GetProductLogDirectory();
    // A relative folder (an empty data folder gives "log") would list, and later delete,
    // files of whatever the working folder is.
    if (derived.empty() || p::PathIsRelativeW(derived.c_str()))
      throw CrashGuardException(L"Cannot retrieve Bexal dump directory from registry", kNoDumpFolder);
    if (derived.back() == L'\\') derived.pop_back();
    folder_ = std::move(derived);
  }
  const p::DWORD attributes = p::GetFileAttributesW(folder_.c_str());
  if (attributes == p::INVALID_FILE_ATTRIBUTES || !(attributes & p::FILE_ATTRIBUTE_DIRECTORY))
    throw CrashGuardException(L"User-mode dump directory (BexalDataPath) does not exist", kDumpFolderMissing);
}

std::vector<DumpEntry> DumpFinder::GetUserDumps(std::wstring_view masks, bool recursive) const {
  std::vector<DumpEntry> entries;
  try {
    for (const std::wstring& mask : SplitMasks(masks, kDefaultUserMasks))
      for (const std::wstring& found : ListFiles(folder_, mask, recursive)) AppendEntry(entries, found, UserDump);
  } catch (const exceptions::error& e) {
    log::LogException(log::level::error, QEL_SITE, e, "Error enumerating user dumps");
  }
  return entries;
}

std::vector<DumpEntry> DumpFinder::GetKernelDumps(std::wstring_view masks) const {
  const std::vector<std::wstring> mask_list = SplitMasks(masks, kDefaultKernelMasks);
  std::vector<DumpEntry> entries;
  try {
    AppendFullKernelDumps(entries, mask_list);
  } catch (const exceptions::error& e) {
    log::LogException(log::level::error, QEL_SITE, e, "Error enumerating full kernel dumps");
  }
  try {
    AppendMiniKernelDumps(entries, mask_list);
  } catch (const exceptions::error& e) {
    log::LogException(log::level::error, QEL_SITE, e, "Error enumerating mini kernel dumps");
  }
  return entries;
}

bool DumpFinder::DeleteDump(DumpEntry entry) const {
  // A dump that a process still writes is not done with, whoever the writer: one that does not
  // share deleting refuses the deletion itself, any other is asked for here. Both are a sharing
  // violation, and the dump stays for a later run. So does a dump whose writers nobody here can
  // see (another account's, for an ordinary account): deleting it could lose what is still
  // being written.
  switch (files::writers_of(entry.path)) {
    case files::writers::none:
      break;
    case files::writers::some:
      log::Stream(log::level::warning, QEL_SITE)
          << L"Failed to delete obsolete payload " << entry.path << L" due to error: " << p::ERROR_SHARING_VIOLATION;
      return false;
    case files::writers::unknown:
      log::Stream(log::level::warning, QEL_SITE)
          << L"Not deleting payload " << entry.path
          << L": whether another account's process still writes it cannot be seen from this account";
      return false;
  }
  bool succeeded = DeleteLogged(entry.path, L"Failed to delete obsolete payload ");
  const std::wstring status = entry.path + L".status";
  const p::DWORD attributes = p::GetFileAttributesW(status.c_str());
  if (attributes != p::INVALID_FILE_ATTRIBUTES && !(attributes & p::FILE_ATTRIBUTE_DIRECTORY))
    succeeded = DeleteLogged(status, L"Failed to delete payload status ") && succeeded;
  return succeeded;
}

std::wstring GetDumpRegistrySetting(const std::wstring& name) {
  std::wstring value;
  try {
    value = registry::get_string(registry::key_location(p::HKEY_LOCAL_MACHINE, kCrashControlKey), name);
  } catch (const registry::exceptions::registry_error& e) {
    throw exceptions::error(e.code(), "QueryValue failed in GetDumpRegistrySetting");
  }
  if (value.size() >= p::MAX_PATH) throw exceptions::error(kPathTooLong, "Path exceeds MAX_PATH");
  return value;
}

}  // namespace qel::crashguard
