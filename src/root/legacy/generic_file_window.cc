// Windows of the block-cached file object over file records of the older file layer: a mapped
// view, an allocated buffer filled by reads (optionally through a block cache) or the whole
// file in one heap buffer; plain reads and writes of a record without a window; closing.
#include "root/legacy/generic_file_window.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/errhandlingapi.h"
#include "platform/excpt.h"
#include "platform/handleapi.h"
#include "platform/memoryapi.h"
#include "platform/winerror.h"
#include "root/legacy/block_cache.h"
#include "root/legacy/generic_file.h"
#include "root/legacy/legacy_files.h"
#include "root/legacy/legacy_library.h"
#include "root/legacy/legacy_runtime.h"

namespace qel::root {
namespace p = qel::platform;

namespace detail {

std::uint64_t default_window_capacity() { return qel::root::default_window_capacity(); }

namespace {

// Carries memcpy's three arguments through the single pointer that guarded_call passes to copy. It
// lives in guarded_copy's frame, so it is valid only while that call runs.
struct copy_request {
  void* to;
  const void* from;
  std::size_t count;
};

p::DWORD copy(void* argument) {
  const auto* request = static_cast<const copy_request*>(argument);
  std::memcpy(request->to, request->from, request->count);
  return 0;
}

}  // namespace

std::uint32_t guarded_copy(void* to, const void* from, std::size_t count) {
  copy_request request{to, from, count};
  p::DWORD ignored = 0;
  return p::guarded_call(copy, &request, &ignored) == 0 ? p::ERROR_SUCCESS : p::ERROR_READ_FAULT;
}

}  // namespace detail

namespace {

// The block granularity: the system's allocation granularity.
std::uint64_t granularity() {
  // A zero granularity in the platform facts is replaced by the constant, because round_down and
  // round_up divide by this value.
  const std::uint64_t g = legacy_platform_facts().allocation_granularity;
  return g != 0 ? g : p::ALLOCATION_GRANULARITY;
}
std::uint64_t round_down(std::uint64_t value, std::uint64_t g) { return value / g * g; }
// With g = 0x10000, 0x10001 becomes 0x20000 and 0x20000 stays as it is. The sum value + g - 1 has
// to fit in 64 bits.
std::uint64_t round_up(std::uint64_t value, std::uint64_t g) { return (value + g - 1) / g * g; }

}  // namespace

// Moves the window so that it covers the offset, recording the outcome in status on every path. A
// range over a parent has no window of its own to move: it asks the parent for its offset plus
// parent_offset, then adopts the parent's window and status.
std::uint32_t CGenericFile::LoadBlock(std::uint64_t at) {
  if (is_callback_view()) return status = p::ERROR_CALL_NOT_IMPLEMENTED;
  if (parent != nullptr) {
    parent->LoadBlock(parent_offset + at);
    take_parent_window(false);
    return status = parent->status;
  }
  // Memory objects, objects without a window lock and whole-file windows have nothing to move, so
  // this succeeds at once.
  if (in_memory || window_locks == 0 || (window_kind & window_kind::whole_file) != 0) return status = 0;
  return status = place_window(at, true);
}

// Finds the granule-aligned block for an offset and loads it unless the current window already
// serves. With g = 0x10000, capacity 0x20000 and size 0x5007B, offset 0x2ABCD gives block 0x20000
// with length 0x20000, while 0x50010 gives block 0x50000 with length 0x7B.
std::uint32_t CGenericFile::place_window(std::uint64_t at, bool may_switch) {
  const std::uint64_t g = granularity();
  const std::uint64_t block = round_down(at, g);
  if (window_length > 0 && window_start == block) return 0;
  // A window that starts below the block and reaches the end of the file already holds everything
  // from the block onwards.
  if (window_length > 0 && window_start < block && window_start + window_length >= size) return 0;
  // An offset at or beyond the end has no block to load; the current window stays and the call
  // succeeds.
  if (block >= size) return 0;
  const std::uint64_t length = std::min(window_capacity, size - block);
  if ((window_kind & window_kind::allocated) != 0) return load_allocated(block, length);
  return load_mapped(block, length, may_switch);
}

// Keeps the bytes the old and the new window share and reads the rest in whole granules.
std::uint32_t CGenericFile::load_allocated(std::uint64_t block, std::uint64_t length) {
  const std::uint64_t old_start = window_start, old_end = window_start + window_length;
  const std::uint64_t end = block + length;
  // Moving from [0x10000, 0x30000) to [0x20000, 0x40000) keeps 0x20000 to 0x30000, which slides to
  // the buffer's start. The ranges can overlap inside the buffer, hence memmove. Without shared
  // bytes both bounds collapse to block, so the second fill reads the whole window.
  std::uint64_t kept_start = std::max(old_start, block), kept_end = std::min(old_end, end);
  if (window_length > 0 && kept_start < kept_end)
    std::memmove(buffer + (kept_start - block), buffer + (kept_start - old_start), kept_end - kept_start);
  else
    kept_start = kept_end = block;
  // Set before the fills, because fill_window turns file offsets into buffer offsets by
  // subtracting window_start.
  window_start = block;
  window_length = length;
  // The first fill covers the gap in front of the kept bytes after a backward move, the second the
  // gap behind them. The front gap runs between two granule starts, so rounding its request up
  // does not overwrite kept bytes. Both run even if the first fails, and the first error wins.
  const std::uint32_t before = fill_window(block, kept_start - block);
  const std::uint32_t after = fill_window(kept_end, end - kept_end);
  return before != 0 ? before : after;
}

std::uint32_t CGenericFile::fill_window(std::uint64_t from, std::uint64_t count) {
  if (count == 0) return 0;
  const std::uint64_t g = granularity();
  // Matches the size set_up_once allocates, so a rounded request stays inside the buffer. A tail
  // of 0x7B bytes at offset 0 with 0x20000 reserved becomes a request of 0x10000; max keeps the
  // request from falling below count.
  const std::uint64_t reserved = round_up(std::min(size, window_capacity), g);
  const std::uint64_t offset = from - window_start;
  // Whole granules where the reservation allows, so the block cache can serve them.
  const std::uint64_t request = std::max(count, std::min(round_up(count, g), reserved - offset));
  std::uint8_t* out = buffer + offset;
  auto reader = [this](std::uint64_t at, std::uint8_t* to, std::uint64_t n, std::uint64_t* done) {
    return ReadAt(file_record, at, to, n, done);
  };
  if (block_cache) return block_cache->Read(from, out, request, reader);
  std::uint64_t done = 0;
  const std::uint32_t result = reader(from, out, request, &done);
  std::memset(out + done, 0, request - done);  // a short read is padded with zeros
  return result;
}

// Widens the window downwards as far as the capacity and the block start allow, then maps it.
std::uint32_t CGenericFile::load_mapped(std::uint64_t block, std::uint64_t length, bool may_switch) {
  const std::uint64_t g = granularity();
  // Near the end of the file the clipped length leaves capacity over, which is spent on bytes
  // before the block. Capacity 0x20000, block 0x50000 and length 0x7B leave 0x1FF85, rounded down
  // to 0x10000, so the view starts at 0x40000 with length 0x1007B. A capacity of at least the file
  // size therefore gives a single view from 0.
  const std::uint64_t widen = round_down(std::min(window_capacity - length, block), g);
  const std::uint64_t start = block - widen;
  length += widen;
  if (window_length > 0 && start == window_start && length == window_length) return 0;
  const std::uint32_t result = map_window(start, length);
  // The fallback is only for moving an existing window. During set-up may_switch is false, because
  // set_up_window makes its own second attempt.
  if (result == 0 || !may_switch || window_capacity <= window_budget()) return result;
  return switch_to_allocated();
}

// Too large a window is replaced by an allocated one within the process's budget, keeping the
// lock count, so the budget never makes an operation fail.
std::uint32_t CGenericFile::switch_to_allocated() {
  const std::uint32_t locks = window_locks;
  // Must come before window_kind changes, since the kind decides how free_window releases the
  // buffer.
  free_window();
  window_locks = 0;
  window_kind = window_kind::allocated;
  window_capacity = window_budget();
  const std::uint32_t result = set_up_window();
  // The locks return only on success; after a failure the object counts as having no window.
  if (result == 0) window_locks = locks;
  return result;
}

std::uint32_t CGenericFile::set_up_window() {
  if (file_record == nullptr) return p::ERROR_INVALID_PARAMETER;
  std::uint32_t result = set_up_once();
  // Only a mapped window, with neither kind bit set, gets a second attempt as an allocated one. It
  // needs either a capacity above the budget or a record that cannot be mapped at all, which
  // map_window reports as ERROR_CALL_NOT_IMPLEMENTED. A mapping within the budget that fails
  // otherwise returns its own error.
  const bool undecided = (window_kind & (window_kind::allocated | window_kind::whole_file)) == 0;
  if (result == 0 || !undecided || (window_capacity <= window_budget() && result != p::ERROR_CALL_NOT_IMPLEMENTED))
    return result;
  window_kind = window_kind::allocated;
  window_capacity = window_budget();
  return set_up_once();
}

std::uint32_t CGenericFile::set_up_once() {
  window_start = window_length = 0;
  if (size == 0) {
    // An empty file cannot back a section, so it becomes a whole-file window without a buffer, and
    // LoadBlock then leaves it alone.
    window_kind = window_kind::whole_file;
    return 0;
  }
  // A position at or past the end would make place_window load nothing, so the first window is
  // then placed at the start.
  const std::uint64_t at = position < size ? position : 0;
  if ((window_kind & window_kind::whole_file) != 0) return read_whole_file();
  if ((window_kind & window_kind::allocated) == 0) return place_window(at, false);
  // Rounded up to whole granules so that fill_window has room to read past the window's logical
  // end.
  const std::uint64_t reserved = round_up(std::min(size, window_capacity), granularity());
  buffer =
      static_cast<std::uint8_t*>(p::VirtualAlloc(nullptr, reserved, p::MEM_COMMIT | p::MEM_RESERVE, p::PAGE_READWRITE));
  if (buffer == nullptr) return p::ERROR_NOT_ENOUGH_MEMORY;
  const std::uint32_t result = place_window(at, false);
  if (result != 0) free_window();
  return result;
}

std::uint32_t CGenericFile::read_whole_file() {
  buffer = new (std::nothrow) std::uint8_t[size];
  if (buffer == nullptr) return p::ERROR_NOT_ENOUGH_MEMORY;
  std::uint64_t done = 0;
  std::uint32_t result = ReadAt(file_record, 0, buffer, size, &done);
  // A short read counts as a failure, because the window promises all size bytes.
  if (result == 0 && done < size) result = p::ERROR_READ_FAULT;
  if (result != 0) {
    free_window();
    return result;
  }
  window_length = size;
  return 0;
}

// Releases the buffer by the means its kind was obtained with, and leaves kind, capacity and lock
// count to the caller.
void CGenericFile::free_window() {
  if (buffer != nullptr) {
    if ((window_kind & window_kind::whole_file) != 0)
      delete[] buffer;
    else if ((window_kind & window_kind::allocated) != 0)
      p::VirtualFree(buffer, 0, p::MEM_RELEASE);
    else
      p::UnmapViewOfFile(buffer);
  }
  // Closed whatever the kind: a section whose view failed can still be held when set_up_window
  // goes on to an allocated window.
  if (mapping_context != 0) p::CloseHandle(reinterpret_cast<p::HANDLE>(mapping_context));
  mapping_context = 0;
  buffer = nullptr;
  window_start = window_length = 0;
}

// A view of the file's section: full access for an access level above 0, copy-on-write for a
// writable window, else read-only. The section handle is the mapping context.
std::uint32_t CGenericFile::map_window(std::uint64_t start, std::uint64_t length) {
  if (file_record == nullptr || file_record->handle == p::INVALID_HANDLE_VALUE) return p::ERROR_CALL_NOT_IMPLEMENTED;
  const bool full = access_level > 0, copy = !full && write_access != 0;
  // The section spans the whole file and is created once; later moves only map another view of it.
  if (mapping_context == 0) {
    const p::DWORD protection = full ? p::PAGE_READWRITE : copy ? p::PAGE_WRITECOPY : p::PAGE_READONLY;
    p::HANDLE section = p::CreateFileMappingW(file_record->handle, nullptr, protection, 0, 0, nullptr);
    if (section == nullptr) return p::GetLastError();
    mapping_context = reinterpret_cast<std::uintptr_t>(section);
  }
  const p::DWORD access = full ? p::FILE_MAP_ALL_ACCESS : copy ? p::FILE_MAP_COPY : p::FILE_MAP_READ;
  // The offset is passed as two 32-bit halves and must be a multiple of the allocation
  // granularity, which the rounding in place_window and load_mapped provides.
  void* view = p::MapViewOfFile(reinterpret_cast<p::HANDLE>(mapping_context), access,
                                static_cast<p::DWORD>(start >> 32), static_cast<p::DWORD>(start), length);
  if (view == nullptr) return p::GetLastError();
  // The old view goes only once the new one exists, so a failed mapping leaves buffer, start and
  // length describing the old window.
  if (buffer != nullptr) p::UnmapViewOfFile(buffer);
  buffer = static_cast<std::uint8_t*>(view);
  window_start = start;
  window_length = length;
  return 0;
}

bool CGenericFile::read_record(void* out, std::uint64_t& count) {
  if (file_record == nullptr) return (count = 0, fail(p::ERROR_SUCCESS));  // nothing behind: at the end
  std::uint64_t done = 0;
  const std::uint32_t result = ReadAt(file_record, position, out, count, &done);
  // Bytes delivered before an error still advance the position and are reported in count.
  position += done;
  count = done;
  return fail(result);
}

bool CGenericFile::write_record(const void* in, std::uint64_t& count) {
  std::uint64_t done = 0;
  const std::uint32_t result =
      file_record == nullptr ? p::ERROR_INVALID_PARAMETER : WriteAt(file_record, position, in, count, &done);
  // Unlike read_record, a failure reports zero bytes and leaves position and size unchanged.
  if (result != 0) return (count = 0, fail(result));
  position += done;
  // Writing 5 bytes at position 8 of a 10-byte file gives position and size 13; a write inside the
  // file leaves size alone.
  size = std::max(size, position);
  count = done;
  return fail(p::ERROR_SUCCESS);
}

// Through the file, then the cached blocks and the window's own copy of the written bytes.
bool CGenericFile::write_allocated(const void* in, std::uint64_t& count) {
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  const std::uint64_t before = position;
  std::uint64_t done = 0;
  const std::uint32_t result = WriteAt(file_record, before, bytes, count, &done);
  // Position, cache and window follow the bytes actually written, even when the write failed
  // partway.
  position += done;
  if (block_cache) block_cache->Update(before, bytes, done);
  // Clips the written range to the window. For a window [0x10000, 0x30000) and 0x30000 bytes
  // written at 0x8000, the copy takes 0x20000 bytes from offset 0x8000 of the input to the
  // buffer's start.
  const std::uint64_t first = std::max(before, window_start);
  const std::uint64_t last = std::min(before + done, window_start + window_length);
  if (buffer != nullptr && first < last)
    std::memcpy(buffer + (first - window_start), bytes + (first - before), last - first);
  // Comes after the cache and buffer updates, since moving the window reuses buffer bytes and may
  // read through the cache. A write error takes precedence over a reload error.
  const std::uint32_t reload = LoadBlock(position);
  count = done;
  return fail(result != 0 ? result : reload);
}

// Rebuilds a held window with write access. The protection is fixed when the section is created,
// so the old section must be closed and write_access set before set_up_window runs. Without locks
// only the flag changes, and a failed rebuild leaves the lock count at 0.
std::uint32_t CGenericFile::upgrade_to_writable() {
  const std::uint32_t locks = window_locks;
  if (locks > 0) free_window();
  window_locks = 0;
  write_access = 1;
  if (locks == 0) return 0;
  const std::uint32_t result = set_up_window();
  if (result == 0) window_locks = locks;
  return result;
}

void CGenericFile::close_file_record() {
  if (file_record == nullptr) return;
  // A negative action asks for deletion on close, with -2 or lower passing true as the second
  // argument. The mark needs an open record, so it precedes the close; if it fails, the action is
  // dropped.
  if (pending_file_action < 0 && DeleteOnClose(file_record, pending_file_action <= -2) != 0) pending_file_action = 0;
  // Either flag leaves the record open for whoever else holds it.
  if (!record_not_owned && !keep_backing) CloseFileRecord(file_record);
}

}  // namespace qel::root
