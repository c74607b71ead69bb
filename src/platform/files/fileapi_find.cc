// Directory searches of fileapi.h.
#include "platform/fileapi.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/files/file_facts.h"
#include "platform/detail/handles.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/files/wildcard.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

// A search is a snapshot: FindFirstFileExW reads the whole folder into records before it issues a
// handle, so entries made or removed later do not change what FindNextFileW returns.
class find_search : public detail::kernel_object {
 public:
  std::vector<WIN32_FIND_DATAW> records;
  // Index of the record that FindNextFileW copies next. It is 1 when the handle is issued, because
  // record 0 has already gone to the caller.
  std::size_t next = 0;
};

// False drops this one entry from the results and does not fail the search. The name is looked up
// relative to the open folder, so no path has to be rebuilt for it.
bool fill_record(int dir_fd, const std::string& name, WIN32_FIND_DATAW& record) {
  detail::file_facts facts;
  if (!detail::facts_at(dir_fd, name.c_str(), facts)) return false;  // gone since readdir
  const std::wstring wide = unicode::path_to_wide(name);
  if (wide.size() >= MAX_PATH) return false;  // cannot be reported, as on Windows
  // Zeroing the record first also supplies the end of the name, since wide.copy writes no
  // terminating null.
  record = {};
  record.dwFileAttributes = facts.attributes;
  record.ftCreationTime = facts.creation;
  record.ftLastAccessTime = facts.last_access;
  record.ftLastWriteTime = facts.last_write;
  record.nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  record.nFileSizeLow = static_cast<DWORD>(facts.size);
  record.dwReserved0 = facts.reparse_tag;
  wide.copy(record.cFileName, wide.size());
  return true;
}

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every matching entry of the folder, in the order readdir gives them.
bool collect(const std::string& folder, std::wstring_view mask, bool exact, std::vector<WIN32_FIND_DATAW>& out) {
  std::unique_ptr<DIR, dir_closer> dir(::opendir(folder.c_str()));
  if (!dir) return detail::fail_errno(errno, detail::missing_kind::path);
  const int dir_fd = ::dirfd(dir.get());
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call, here and at the end of the loop body, where the work on an
  // entry may have set it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    WIN32_FIND_DATAW record;
    // The mask is tested first, so an entry that does not match costs no statx.
    if (detail::wildcard_match(mask, unicode::path_to_wide(name), exact) && fill_record(dir_fd, name, record))
      out.push_back(record);
    errno = 0;
  }
  if (errno != 0) return detail::fail_errno();
  return TRUE;
}

void copy_record(const WIN32_FIND_DATAW& record, LPVOID find_data) {
  *static_cast<WIN32_FIND_DATAW*>(find_data) = record;
}

}  // namespace

HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID find_data, FINDEX_SEARCH_OPS search,
                        LPVOID search_filter, DWORD flags) {
  // Both levels fill the records alike. The limit to directories is accepted but filters nothing,
  // so files are returned as well.
  const bool valid = pattern != nullptr && find_data != nullptr && search_filter == nullptr &&
                     (level == FindExInfoStandard || level == FindExInfoBasic) &&
                     (search == FindExSearchNameMatch || search == FindExSearchLimitToDirectories) &&
                     (flags & ~(FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH)) == 0;
  // fail_with sets the last error; the comma then discards its result and makes the handle value
  // the one returned.
  if (!valid) return detail::fail_with(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  const std::string native = detail::native_path(pattern);
  if (auto error = detail::injected_failure("FindFirstFileExW", native))
    return detail::fail_with(*error), INVALID_HANDLE_VALUE;
  const auto slash = native.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : native.substr(0, std::max<std::size_t>(slash, 1));
  const std::wstring mask = unicode::path_to_wide(slash == std::string::npos ? native : native.substr(slash + 1));
  if (mask.empty()) return detail::fail_with(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  auto object = std::make_shared<find_search>();
  // collect has already set the last error when it fails, so it is not set again here.
  if (!collect(folder, mask, flags & FIND_FIRST_EX_CASE_SENSITIVE, object->records)) return INVALID_HANDLE_VALUE;
  if (object->records.empty()) return detail::fail_with(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  copy_record(object->records[0], find_data);
  object->next = 1;
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(object);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* find_data) {
  auto object = detail::lookup_as<find_search>(search);
  if (!object) return FALSE;
  if (auto error = detail::injected_failure("FindNextFileW")) return detail::fail_with(*error);
  // next stays at the end, so further calls keep giving the same error.
  if (object->next >= object->records.size()) return detail::fail_with(ERROR_NO_MORE_FILES);
  copy_record(object->records[object->next++], find_data);
  return TRUE;
}

BOOL FindClose(HANDLE search) {
  // The lookup comes first so that only a handle found as a search is removed.
  if (!detail::lookup_as<find_search>(search)) return FALSE;
  detail::remove_handle(search);
  return TRUE;
}

}  // namespace qel::platform
