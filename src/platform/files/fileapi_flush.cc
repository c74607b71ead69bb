// FlushFileBuffers of fileapi.h.
#include "platform/fileapi.h"

#include <unistd.h>

#include "platform/detail/faults.h"
#include "platform/files/file_object.h"
#include "platform/detail/posix.h"

namespace qel::platform {

// Blocks until fsync has finished with the file's data and metadata, and repeats the call if a
// signal interrupts it. An injected failure returns before anything is flushed.
BOOL FlushFileBuffers(HANDLE file) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (auto error = detail::injected_failure_on("FlushFileBuffers", *object)) return detail::fail_with(*error);
  if (detail::retry_eintr([&] { return ::fsync(object->fd()); }) != 0) return detail::fail_errno();
  return TRUE;
}

}  // namespace qel::platform
