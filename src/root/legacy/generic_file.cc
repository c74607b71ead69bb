// The block-cached file object: opening in memory, positions, reads and writes, ranges of a
// parent and callback views, and closing. The windows over file records and the block cache
// are in generic_file_window.cc.
#include "root/legacy/generic_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/winerror.h"
#include "root/legacy/block_cache.h"
#include "root/legacy/generic_file_window.h"

namespace qel::root {
namespace p = qel::platform;

// window_capacity is the one field without a default in the class, so it has to be set here.
CGenericFile::CGenericFile() : window_capacity(detail::default_window_capacity()) {}

// A range that still holds locks releases them on its parent here, so the parent must outlive it.
CGenericFile::~CGenericFile() { Close(); }

// Also used for success: it stores the code and turns it into the bool result, so status and
// return value cannot disagree.
bool CGenericFile::fail(std::uint32_t code) {
  status = code;
  return code == 0;
}

std::uint32_t CGenericFile::OpenMemory() {
  // Frees an earlier buffer and drops locks, parent and callbacks first; otherwise the fields set
  // below would overwrite the only pointer to that buffer.
  Close();
  open_option = 0;
  access_level = 1;
  in_memory = true;
  write_access = 1;
  window_kind = window_kind::mapped;
  position = window_start = 0;
  window_locks = 0;
  open_limit = memory_open_limit;
  // Zero-filled, so a read never returns bytes that were never written.
  buffer = new (std::nothrow) std::uint8_t[memory_capacity]();
  if (buffer == nullptr) {
    // With size 0, reads return no bytes and a non-empty write is refused, so the null buffer is
    // not touched.
    size = window_length = 0;
    buffer_owner_mark = 0;
    return status = p::ERROR_NOT_ENOUGH_MEMORY;
  }
  // 255 is the value Close looks for before it deletes the buffer.
  buffer_owner_mark = 255;
  size = window_length = window_capacity = memory_capacity;
  return status = p::ERROR_SUCCESS;
}

// A negative position changes nothing but status. There is no upper limit: a position past the
// size is accepted here and reported by the next Read.
bool CGenericFile::Seek(std::int64_t new_position) {
  if (new_position < 0) return fail(p::ERROR_NEGATIVE_SEEK);
  position = static_cast<std::uint64_t>(new_position);
  if (is_range()) {
    if (is_callback_view()) return fail(p::ERROR_SUCCESS);
    const std::uint64_t in_parent = parent_offset + position;
    if (parent->position != in_parent) parent->Seek(static_cast<std::int64_t>(in_parent));
    // Moving the parent may have moved its window, so the range's pointer into it is worked out
    // again.
    take_parent_window(false);
    return fail(parent->status);
  }
  // The position is already stored when LoadBlock runs, so it stays moved even if loading fails.
  if (window_locks > 0 && !in_memory && position < size) return fail(LoadBlock(position));
  return fail(p::ERROR_SUCCESS);
}

bool CGenericFile::SeekExisting(std::int64_t new_position) {
  // Negative values go on to Seek; cast to unsigned they would look huge and get the wrong error
  // code.
  if (new_position >= 0 && static_cast<std::uint64_t>(new_position) >= size) return fail(p::ERROR_SEEK_ON_DEVICE);
  return Seek(new_position);
}

// Picks the source by the object's state, then lets the hook adjust the count. Callback views come
// first because they have their own end rules. For the others the check against size comes before
// the reads, which lets read_memory and read_range subtract position from size without wrapping.
bool CGenericFile::Read(void* out, std::uint64_t& count) {
  // Saved now because the read changes both count and position, and the hook is given the old
  // values.
  const std::uint64_t asked = count;
  const std::uint64_t before = position;
  bool ok;
  if (is_callback_view())
    ok = read_callback(out, count);
  else if (position > size)
    ok = (count = 0, fail(p::ERROR_HANDLE_EOF));
  else if (in_memory)
    ok = read_memory(out, count);
  else if (parent != nullptr)
    ok = read_range(out, count);
  else if (window_locks > 0)
    ok = read_window(out, count);
  else
    ok = read_record(out, count);
  // Runs after failed reads too. It replaces only the count: the position has already advanced by
  // the bytes really read, and ok is settled.
  if (read_hook != nullptr) count = read_hook(out, count, asked, before, status, hook_context);
  return ok;
}

bool CGenericFile::read_memory(void* out, std::uint64_t& count) {
  count = std::min(count, size - position);
  // Skipping an empty copy keeps a null buffer away from memcpy after a failed OpenMemory.
  if (count > 0) std::memcpy(out, buffer + position, count);
  position += count;
  return fail(p::ERROR_SUCCESS);
}

bool CGenericFile::read_range(void* out, std::uint64_t& count) {
  count = std::min(count, size - position);
  const std::uint64_t in_parent = parent_offset + position;
  // The parent's position is shared with its other users, so it is compared before each read and
  // not assumed to be where this range left it.
  if (parent->position != in_parent && !parent->Seek(static_cast<std::int64_t>(in_parent))) {
    count = 0;
    return fail(parent->status);
  }
  parent->Read(out, count);
  // The parent has replaced count with what it delivered, so the range advances by that much even
  // on a short or failed read.
  position += count;
  take_parent_window(false);
  return fail(parent->status);
}

bool CGenericFile::read_callback(void* out, std::uint64_t& count) {
  if (position > size) return (count = 0, fail(p::ERROR_HANDLE_EOF));
  // Unlike the other sources, a callback view reports an error exactly at its end, and the
  // function is not called.
  if (position == size) return (count = 0, fail(p::ERROR_SEEK_ON_DEVICE));
  std::uint32_t result = p::ERROR_SUCCESS;
  // The function gets the same context pointer as the read hook. The position moves by whatever it
  // returns, so it must not return more than it was asked for.
  count = read_function(out, position, std::min(count, size - position), &result, hook_context);
  position += count;
  return fail(result);
}

bool CGenericFile::Write(const void* in, std::uint64_t& count) {
  if (is_range()) return fail(p::ERROR_CALL_NOT_IMPLEMENTED);
  if (!in_memory && window_locks == 0) return write_record(in, count);
  // All or nothing. Testing count first lets the subtraction replace position + count, which could
  // overflow: with size 65536, count 2 and position 65535, 65535 > 65534 refuses the write.
  if (count > size || position > size - count) return (count = 0, fail(p::ERROR_INVALID_PARAMETER));
  if (!in_memory && (window_kind & (window_kind::allocated | window_kind::whole_file)) != 0)
    return write_allocated(in, count);
  return copy_through_window(nullptr, static_cast<const std::uint8_t*>(in), count);
}

// The copy loop of windowed reads (into `out`) and writes (from `in`): the window follows the
// position until `count` is done or a step moves nothing; `count` becomes the bytes moved.
bool CGenericFile::copy_through_window(std::uint8_t* out, const std::uint8_t* in, std::uint64_t& count) {
  std::uint64_t done = 0;
  std::uint32_t result = p::ERROR_SUCCESS;
  // An in-memory object also has the mapped kind, so in_memory must be tested to keep it on the
  // plain memcpy path.
  const bool mapped = !in_memory && (window_kind & (window_kind::allocated | window_kind::whole_file)) == 0;
  while (done < count) {
    const bool outside = position < window_start || position >= window_start + window_length;
    if (outside && (result = LoadBlock(position)) != 0) break;
    // LoadBlock can succeed without covering the position. Stopping here keeps the unsigned
    // subtraction below from wrapping.
    if (position < window_start || position >= window_start + window_length) break;
    // With a window of 0..99, position 90 and 30 bytes to go, this step is 10; the next pass loads
    // the window for 100.
    const std::uint64_t step = std::min(count - done, window_start + window_length - position);
    std::uint8_t* window_bytes = buffer + (position - window_start);
    void* to = out != nullptr ? static_cast<void*>(out + done) : window_bytes;
    const void* from = out != nullptr ? static_cast<const void*>(window_bytes) : in + done;
    // A page of a mapped view can fault (the file shrank): 30 with the bytes moved so far.
    if (mapped)
      result = detail::guarded_copy(to, from, step);
    else
      std::memcpy(to, from, step);
    // A failed step is not counted, so position and done stay at its start.
    if (result != 0) break;
    position += step;
    done += step;
  }
  count = done;
  return fail(result);
}

bool CGenericFile::read_window(void* out, std::uint64_t& count) {
  return copy_through_window(static_cast<std::uint8_t*>(out), nullptr, count);
}

// Sets the range's window to the overlap of the parent's window and the range, in the range's own
// coordinates. With offset 1000, size 500 and a parent window of 900..1199, buffer points 100
// bytes into the parent's, window_start is 0 and window_length 200. The pointer is borrowed, so it
// must be taken again after anything that may move or free the parent's window.
void CGenericFile::take_parent_window(bool with_locks_and_access) {
  const std::uint64_t parent_end = parent->window_start + parent->window_length;
  const std::uint64_t first = std::max(parent->window_start, parent_offset);
  const std::uint64_t last = std::min(parent_end, parent_offset + size);
  if (parent->buffer == nullptr || first >= last) {
    buffer = nullptr;
    window_start = window_length = 0;
  } else {
    buffer = parent->buffer + (first - parent->window_start);
    window_start = first - parent_offset;
    window_length = last - first;
  }
  if (with_locks_and_access) {
    // Taking over the count means Close will release that many locks on the parent.
    window_locks = parent->window_locks;
    write_access = parent->write_access;
  }
}

std::uint32_t CGenericFile::SyncWithParent(std::uint32_t flags) {
  if (is_callback_view()) {
    status = (flags & sync_flag::callback_clear_status) ? p::ERROR_SUCCESS : p::ERROR_CALL_NOT_IMPLEMENTED;
    // The end check comes second and so overrides a cleared status.
    if ((flags & sync_flag::callback_check_end) && position >= size) status = p::ERROR_SEEK_ON_DEVICE;
    return status;
  }
  if (parent == nullptr) return status = p::ERROR_INVALID_PARAMETER;
  // A failed move of the parent is reported only if take_parent_status is also set.
  status = p::ERROR_SUCCESS;
  const auto in_parent = static_cast<std::int64_t>(parent_offset + position);
  // The parent is moved before anything is taken from it, so position and window reflect the move.
  // If both move flags are set, the stricter one wins.
  if (flags & sync_flag::move_parent_existing)
    parent->SeekExisting(in_parent);
  else if (flags & sync_flag::move_parent)
    parent->Seek(in_parent);
  // Unsigned subtraction: the parent must be at or after parent_offset. Parent position 1200 with
  // offset 1000 gives 200.
  if (flags & sync_flag::take_parent_position) position = parent->position - parent_offset;
  if (flags & sync_flag::take_parent_window) take_parent_window(flags & sync_flag::with_locks_and_access);
  if (flags & sync_flag::take_parent_status) status = parent->status;
  return status;
}

std::uint32_t CGenericFile::AcquireWindow() {
  if (is_callback_view()) return status = p::ERROR_CALL_NOT_IMPLEMENTED;
  if (parent != nullptr) return acquire_range_window();
  // A memory buffer exists for as long as the object is open, so its locks are only counted.
  if (in_memory || window_locks > 0) {
    ++window_locks;
    return status = p::ERROR_SUCCESS;
  }
  status = set_up_window();
  // A failed set-up leaves the count at 0, so the next call tries again.
  if (status == 0) window_locks = 1;
  return status;
}

std::uint32_t CGenericFile::acquire_range_window() {
  // Write access is settled before any lock is taken, so a refusal leaves both counts unchanged.
  if (write_access != 0 && parent->write_access == 0) {
    if (parent->in_memory || parent->file_record == nullptr) return status = p::ERROR_FILE_READ_ONLY;
    const std::uint32_t upgraded = parent->upgrade_to_writable();
    if (upgraded != 0) return status = upgraded;
  }
  // Each lock on the range holds one on the parent; ReleaseWindow and Close rely on that pairing.
  if (parent->AcquireWindow() != 0) return status = parent->status;
  ++window_locks;
  take_parent_window(false);
  return status = p::ERROR_SUCCESS;
}

std::uint32_t CGenericFile::ReleaseWindow() {
  if (is_callback_view()) return status = p::ERROR_CALL_NOT_IMPLEMENTED;
  // A release without a lock succeeds and must not reach the decrement, which would wrap the
  // unsigned count.
  if (window_locks == 0) return status = p::ERROR_SUCCESS;
  --window_locks;
  if (parent != nullptr) {
    parent->ReleaseWindow();
    // The parent may just have freed its window, which would leave the range pointing into freed
    // memory.
    take_parent_window(false);
  } else if (window_locks == 0 && !in_memory) {
    free_window();
  }
  return status = p::ERROR_SUCCESS;
}

std::uint32_t CGenericFile::Close() {
  while (window_locks > 0 && !is_callback_view()) ReleaseWindow();
  // The loop runs while parent and in_memory still tell ReleaseWindow what to do. A callback view
  // skips it, because ReleaseWindow refuses such a view without lowering the count and the loop
  // would not end; its count is cleared here.
  window_locks = 0;
  close_file_record();
  // With keep_backing the buffer survives, but the pointer is cleared below, so whoever sets the
  // flag needs a copy of it.
  if (buffer_owner_mark == 255 && !keep_backing) delete[] buffer;
  buffer_owner_mark = 0;
  block_cache.reset();
  file_record = nullptr;
  buffer = nullptr;
  mapping_context = 0;
  parent = nullptr;
  read_hook = nullptr;
  read_function = nullptr;
  // Nothing left to read from: later reads find an empty object instead of a freed buffer.
  size = window_start = window_length = 0;
  in_memory = false;
  return status = p::ERROR_SUCCESS;
}

}  // namespace qel::root
