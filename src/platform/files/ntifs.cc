/*
 * Serves the NT calls that read a file's name, rename it or mark it for deletion through an open
 * handle. Both entry points resolve the handle, reject a null buffer and pass on by information
 * class to a helper, which checks the buffer's length before it reads or writes the record.
 * Results leave through finish, so the returned status and the one in the IO_STATUS_BLOCK agree.
 * Windows errors from the layers below become statuses through kStatuses, which
 * RtlNtStatusToDosError reads in the other direction.
 */
#include "platform/ntifs.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/detail/faults.h"
#include "platform/files/file_object.h"
#include "platform/files/share_marks.h"
#include "platform/detail/paths.h"
#include "platform/files/renames.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

struct status_pair {
  NTSTATUS status;
  DWORD error;
};

// Both directions of the translation; the first row of an error wins from Windows errors.
constexpr status_pair kStatuses[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DISK_FULL, ERROR_DISK_FULL},
    {STATUS_NOT_SAME_DEVICE, ERROR_NOT_SAME_DEVICE},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
};

// Takes the first matching row, so ERROR_ACCESS_DENIED gives STATUS_ACCESS_DENIED and not
// STATUS_CANNOT_DELETE. A new row for an error already listed belongs below the existing one, or
// this result changes.
NTSTATUS status_of_error(DWORD error) {
  for (const auto& row : kStatuses)
    if (row.error == error) return row.status;
  return STATUS_UNSUCCESSFUL;
}

// The status block is optional here. Information stays 0 except where a name query reports the
// bytes it wrote.
NTSTATUS finish(IO_STATUS_BLOCK* io_status, NTSTATUS status, ULONG_PTR information = 0) {
  if (io_status != nullptr) {
    io_status->Status = status;
    io_status->Information = information;
  }
  return status;
}

// A buffer too short for the name still gets as many whole characters as fit, together with the
// full length, so the caller can size a second attempt.
NTSTATUS query_name(const detail::file_object& object, IO_STATUS_BLOCK* io_status, PVOID information, ULONG length) {
  if (length < offsetof(FILE_NAME_INFORMATION, FileName)) return finish(io_status, STATUS_INFO_LENGTH_MISMATCH);
  const std::string native = detail::name_of_descriptor(object.fd());
  if (native.empty()) return finish(io_status, status_of_error(GetLastError()));
  const std::wstring name = unicode::path_to_wide(native);
  auto* record = static_cast<FILE_NAME_INFORMATION*>(information);
  // Rounds down to whole characters. With room for 2 and a name of 20, 2 are copied and the status
  // is STATUS_BUFFER_OVERFLOW.
  const std::size_t room = (length - offsetof(FILE_NAME_INFORMATION, FileName)) / sizeof(WCHAR);
  const std::size_t copied = std::min(room, name.size());
  // The length in bytes of the whole name, not of the part copied; no terminator is written.
  record->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  std::memcpy(record->FileName, name.data(), copied * sizeof(WCHAR));
  const ULONG_PTR written = offsetof(FILE_NAME_INFORMATION, FileName) + copied * sizeof(WCHAR);
  return finish(io_status, copied < name.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, written);
}

bool may_delete(const detail::file_object& object) { return (object.access() & (DELETE | GENERIC_ALL)) != 0; }

NTSTATUS rename_file(detail::file_object& object, IO_STATUS_BLOCK* io_status, const PVOID information, ULONG length) {
  const auto* rename = static_cast<const FILE_RENAME_INFORMATION*>(information);
  // The order matters: the fixed part must fit before any field is read. The name must then be
  // whole characters, not empty, and end inside the buffer.
  if (length < offsetof(FILE_RENAME_INFORMATION, FileName) || rename->RootDirectory != nullptr ||
      rename->FileNameLength % sizeof(WCHAR) != 0 || rename->FileNameLength == 0 ||
      offsetof(FILE_RENAME_INFORMATION, FileName) + rename->FileNameLength > length)
    return finish(io_status, STATUS_INVALID_PARAMETER);
  if (!may_delete(object)) return finish(io_status, STATUS_ACCESS_DENIED);
  const std::string current = detail::name_of_descriptor(object.fd());
  if (current.empty()) return finish(io_status, status_of_error(GetLastError()));
  const std::wstring_view name(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
  std::string target = detail::native_path(name);
  // A bare name stays in the file's present folder: x.log.old for /d/x.log becomes /d/x.log.old.
  // Otherwise the rename would resolve it against the working directory.
  if (target.find('/') == std::string::npos) target = detail::parent_of(current) + "/" + target;
  if (auto error = detail::injected_failure("NtSetInformationFile", current))
    return finish(io_status, status_of_error(*error));
  // Replacing removes the target, so the opens of that file are asked as well as those of the
  // source. Without replacement an existing target is left for rename_native to refuse.
  if (detail::others_deny_delete(object.marks_fd()) ||
      (rename->ReplaceIfExists != 0 && detail::others_deny_delete(target.c_str())))
    return finish(io_status, STATUS_SHARING_VIOLATION);
  if (!detail::rename_native(current, target, rename->ReplaceIfExists != 0))
    return finish(io_status, status_of_error(GetLastError()));
  // Set only after the rename has succeeded, so a refused one leaves the object's path as it was.
  object.set_path(target);
  return finish(io_status, STATUS_SUCCESS);
}

NTSTATUS set_disposition(detail::file_object& object, IO_STATUS_BLOCK* io_status, const PVOID information,
                         ULONG length) {
  if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return finish(io_status, STATUS_INFO_LENGTH_MISMATCH);
  if (!may_delete(object)) return finish(io_status, STATUS_ACCESS_DENIED);
  if (auto error = detail::injected_failure_on("NtSetInformationFile", object))
    return finish(io_status, status_of_error(*error));
  // Only the mark changes here and the file keeps its name for now. A DeleteFile of 0 passes
  // false, which clears the mark.
  object.set_delete_on_close(static_cast<const FILE_DISPOSITION_INFORMATION*>(information)->DeleteFile != 0);
  return finish(io_status, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class) {
  // The shared pointer keeps the object alive for the whole call, even if another thread closes
  // the handle meanwhile.
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return finish(io_status, STATUS_INVALID_HANDLE);
  if (information == nullptr) return finish(io_status, STATUS_INVALID_PARAMETER);
  if (information_class != FileNameInformation) return finish(io_status, STATUS_INVALID_INFO_CLASS);
  return query_name(*object, io_status, information, length);
}

NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return finish(io_status, STATUS_INVALID_HANDLE);
  if (information == nullptr) return finish(io_status, STATUS_INVALID_PARAMETER);
  switch (information_class) {
    case FileRenameInformation: return rename_file(*object, io_status, information, length);
    case FileDispositionInformation: return set_disposition(*object, io_status, information, length);
    default: return finish(io_status, STATUS_INVALID_INFO_CLASS);
  }
}

// Several statuses share an error, so a round trip can change the status: STATUS_CANNOT_DELETE
// becomes ERROR_ACCESS_DENIED, which translates back to STATUS_ACCESS_DENIED. A status outside the
// table gives ERROR_MR_MID_NOT_FOUND.
ULONG RtlNtStatusToDosError(NTSTATUS status) {
  for (const auto& row : kStatuses)
    if (row.status == status) return row.error;
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace qel::platform
