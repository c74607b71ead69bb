/*
 * Lists a folder's entries that match a mask, flat or with its subfolders. The traversal is in
 * walk, which hands each match to a callback together with the folder it was found in. The two
 * public functions differ in what they collect and in how they treat a failed listing:
 * enum_directory gathers paths and keeps what it has, while enum_directory_detailed adds facts
 * about each file and lets the error out.
 */
#include "root/directory_listing.h"

#include <functional>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/shlwapi.h"
#include "platform/winerror.h"
#include "root/environment.h"
#include "root/exceptions.h"
#include "root/handles.h"
#include "root/paths.h"

namespace qel::files {
namespace p = qel::platform;
namespace {

using entry_function = std::function<void(const std::wstring& folder, const p::WIN32_FIND_DATAW& record)>;

// FindExInfoBasic from Windows 7 (6.1) on, as the running system allows.
p::FINDEX_INFO_LEVELS information_level() {
  const auto& v = environment::os_version::instance()->version;
  // The minor version counts for major 6 alone: 6.0 gives the standard level, while 10.0 passes on
  // its major number. The basic level omits the short file name, which walk does not read.
  const bool basic = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 1);
  return basic ? p::FindExInfoBasic : p::FindExInfoStandard;
}

bool is_dot_name(const wchar_t* name) {
  // Matches "." and ".." exactly, so a name such as ".git" is kept. The tests run left to right
  // and stop at the terminator, so a short name is not read past its end.
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

[[noreturn]] void throw_listing_error(p::DWORD error, const std::wstring& pattern) {
  throw exceptions::error(static_cast<std::int32_t>(error), "Unable to enumerate directory '{}'!", pattern);
}

void walk(const std::wstring& folder, const std::wstring& mask, const entry_function& on_entry, bool recursive,
          bool files_only) {
  // A recursive search has to see each name: with "*.log" as the pattern, a subfolder "sub" would
  // not be reported and so not be descended.
  const std::wstring pattern = folder + L"/" + (recursive ? std::wstring(L"*") : mask);
  p::WIN32_FIND_DATAW record{};
  handles::find_handle search{p::FindFirstFileExW(pattern.c_str(), information_level(), &record, p::FindExSearchNameMatch,
                                           nullptr, 0)};
  if (!search.valid()) {
    // Taken at once, before another call can change it. Not finding a match is an empty result;
    // other codes, such as the one for a missing folder, are thrown.
    const p::DWORD error = p::GetLastError();
    if (error == p::ERROR_FILE_NOT_FOUND) return;
    throw_listing_error(error, pattern);
  }
  do {
    const bool is_folder = record.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY;
    // In a do-while loop, continue jumps to the condition, so the next record is still fetched.
    if (is_folder && is_dot_name(record.cFileName)) continue;
    // The system already matched the mask of a flat search; a recursive one lists "*" and
    // matches here, so that the mask may be a ';' list.
    if ((!is_folder || !files_only) && (!recursive || p::PathMatchSpecW(record.cFileName, mask.c_str())))
      on_entry(folder, record);
    // A link to a folder is not descended: the folders listed may be writable by anyone, and
    // a planted link would reach files anywhere (or loop).
    const bool is_link = record.dwFileAttributes & p::FILE_ATTRIBUTE_REPARSE_POINT;
    // A folder is reported before its contents and descended even if the mask or files_only left
    // it out. An error further down ends the whole walk.
    if (is_folder && recursive && !is_link) walk(folder + L"/" + record.cFileName, mask, on_entry, recursive, files_only);
  } while (p::FindNextFileW(search.get(), &record));
  // FindNextFileW returns false both at the end and on failure; the last error tells the two
  // apart.
  const p::DWORD error = p::GetLastError();
  if (error != p::ERROR_NO_MORE_FILES) throw_listing_error(error, pattern);
}

bool has_image_suffix(const std::wstring& path) {
  // Without this check, size() - 4 would wrap around for a shorter path.
  if (path.size() < 4) return false;
  const std::wstring_view suffix = std::wstring_view(path).substr(path.size() - 4);
  return suffix == L".dll" || suffix == L".exe" || suffix == L".sys";
}

FileEntry detailed_entry(const std::wstring& folder, const p::WIN32_FIND_DATAW& record) {
  FileEntry entry;
  entry.path = root::path_join(folder, record.cFileName);
  entry.attributes = record.dwFileAttributes;
  try {
    entry.size = get_file_size(entry.path);
  } catch (const exceptions::error&) {
    entry.size = -1;
  }
  if (!has_image_suffix(entry.path)) return entry;
  // Version and platform have a try block each, so a file that lacks one can still get the other.
  // A failed lookup leaves the field as FileEntry initialises it.
  try {
    entry.version = get_file_version(entry.path);
  } catch (const exceptions::error&) {
  }
  try {
    entry.platform = static_cast<std::uint32_t>(environment::get_image_platform(entry.path));
  } catch (const exceptions::error&) {
  }
  return entry;
}

}  // namespace

std::vector<std::wstring> enum_directory(const std::wstring& folder, const std::wstring& mask, bool recursive,
                                         bool files_only) {
  std::vector<std::wstring> paths;
  // The callback has already stored the paths found before an error, so they survive it. They come
  // in the order of the walk, unsorted.
  try {
    walk(folder, mask, [&](const std::wstring& at, const p::WIN32_FIND_DATAW& record) {
      paths.push_back(root::path_join(at, record.cFileName));
    }, recursive, files_only);
  } catch (const exceptions::error&) {
    // a partial listing is the answer
  }
  return paths;
}

std::vector<FileEntry> enum_directory_detailed(std::wstring folder, const std::wstring& mask, bool recursive) {
  // One trailing separator goes ('/' too, the native one), but never the root itself.
  if (folder.size() > 1 && root::is_separator(folder.back())) folder.pop_back();
  std::vector<FileEntry> entries;
  if (folder.empty()) return entries;
  walk(folder, mask, [&](const std::wstring& at, const p::WIN32_FIND_DATAW& record) {
    entries.push_back(detailed_entry(at, record));
  }, recursive, true);
  return entries;
}

}  // namespace qel::files
