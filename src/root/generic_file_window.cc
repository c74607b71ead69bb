// Windows of the block-cached file object over file records.
#include "root/generic_file_window.h"

#include <cstring>

#include "platform/errhandlingapi.h"
#include "platform/winerror.h"
#include "root/block_cache.h"
#include "root/generic_file.h"

namespace qel::root {
namespace p = qel::platform;

namespace detail {

std::uint64_t default_window_capacity() { return 0x17700000; }

std::uint32_t guarded_copy(void* to, const void* from, std::size_t count) {
  std::uint32_t result = p::ERROR_SUCCESS;
  // The filter accepts whatever exception it is given, so a fault while touching either buffer
  // comes back as ERROR_READ_FAULT. The destination may then be partly written.
  p::seh_try([&] { std::memcpy(to, from, count); }, [](p::EXCEPTION_POINTERS*) { return p::EXCEPTION_EXECUTE_HANDLER; },
             [&](p::DWORD) { result = p::ERROR_READ_FAULT; });
  return result;
}

}  // namespace detail

std::uint32_t CGenericFile::LoadBlock(std::uint64_t) {
  // The block number is not used. In these three cases there is nothing to load, and the
  // assignment also clears an earlier status.
  if (in_memory || window_locks == 0 || (window_kind & window_kind::whole_file) != 0) return status = 0;
  return status = p::ERROR_CALL_NOT_IMPLEMENTED;
}

bool CGenericFile::read_record(void*, std::uint64_t& count) {
  // The count is zeroed first, so a caller that looks at it after a failure sees no bytes moved.
  count = 0;
  // The count is 0 either way; only the code handed to `fail` separates a missing record from an
  // unsupported read.
  return fail(file_record == nullptr ? p::ERROR_SUCCESS : p::ERROR_CALL_NOT_IMPLEMENTED);
}

bool CGenericFile::write_record(const void*, std::uint64_t& count) {
  count = 0;
  return fail(p::ERROR_CALL_NOT_IMPLEMENTED);
}

bool CGenericFile::write_allocated(const void*, std::uint64_t& count) {
  count = 0;
  return fail(p::ERROR_CALL_NOT_IMPLEMENTED);
}

std::uint32_t CGenericFile::set_up_window() { return p::ERROR_CALL_NOT_IMPLEMENTED; }
void CGenericFile::free_window() {}
std::uint32_t CGenericFile::upgrade_to_writable() { return p::ERROR_CALL_NOT_IMPLEMENTED; }
void CGenericFile::close_file_record() {}

}  // namespace qel::root
