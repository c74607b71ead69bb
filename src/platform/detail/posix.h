// Private to the platform layer: errno translation, EINTR retries and the futex call.
#pragma once

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/windef.h"
#include "platform/winerror.h"

namespace qel::platform::detail {

enum class missing_kind { file, path };

// What the failing call did, where an errno means something more specific there than in the
// general rows: creating a file (EEXIST: 80, EAGAIN: 32), a byte-range lock on a valid handle (EAGAIN and
// EACCES: 33, EBADF: 5), a seek (EINVAL: 131), a mapping at a fixed address (EEXIST: 487).
enum class errno_call { general, create_file, byte_range_lock, seek, fixed_address, protect };

// The one errno-to-Windows table. ENOENT becomes 3 when the caller knows that a parent
// folder is missing (missing_kind::path).
DWORD win32_error_from_errno(int err, missing_kind missing = missing_kind::file, errno_call call = errno_call::general);

// Sets the thread's last error from errno (or the given value) and returns FALSE, so that
// failing calls read `return fail_errno();`.
BOOL fail_errno(int err = errno, missing_kind missing = missing_kind::file, errno_call call = errno_call::general);
BOOL fail_with(DWORD code);

template <typename Fn>
auto retry_eintr(Fn&& fn) {
  for (;;) {
    auto result = fn();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The futex system call on a word of this process (the *_PRIVATE operations). Async-signal-safe.
long futex(std::atomic<int>* word, int operation, int value, const timespec* limit = nullptr);

}  // namespace qel::platform::detail
