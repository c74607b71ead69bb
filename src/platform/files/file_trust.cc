/*
 * Reports whether an open file belongs to root or the effective user and has no group or other
 * write bit, reading the descriptor rather than the path.
 */
#include "platform/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_object.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/winerror.h"

namespace qel::platform {

BOOL QueryHandleTrust(HANDLE file, BOOL* trusted) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (trusted == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(object->fd(), &st) != 0) return detail::fail_errno();
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  // One bit is enough: 0664 fails on group, 0646 on others.
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  *trusted = owner_ok && !others_write ? TRUE : FALSE;
  return TRUE;
}

}  // namespace qel::platform
