// The older layer's block-cached file object: a position, a size and a window of cached bytes
// over an in-memory buffer, a file record of the older file layer, a range of another object or
// a caller's read function. Nothing throws: each operation leaves a Windows error code in
// `status` (0 success) and returns it or whether it is 0. The fields are the object's interface:
// a caller opens a file, range or callback view by setting them, and reads `status` after a
// call. One thread uses an object at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qel::root {

struct FileRecord;
class CBlockCache;

// Called after every Read: (buffer, bytes read, count asked, position before, status, context);
// its result replaces the count returned.
using GenericFileReadHook = std::uint64_t (*)(void* buffer, std::uint64_t read, std::uint64_t asked,
                                              std::uint64_t position, std::uint32_t status, void* context);
// The backing of a callback view: (buffer, position, count, status out, context) -> bytes read.
using GenericFileReadFunction = std::uint64_t (*)(void* buffer, std::uint64_t position, std::uint64_t count,
                                                  std::uint32_t* status, void* context);

namespace window_kind {
inline constexpr std::uint8_t mapped = 0;        // a mapped view of the file
inline constexpr std::uint8_t allocated = 0x1;   // VirtualAlloc'ed, filled by reads
inline constexpr std::uint8_t whole_file = 0x4;  // the whole file in one heap buffer
}  // namespace window_kind

namespace sync_flag {
inline constexpr std::uint32_t move_parent = 0x1;
inline constexpr std::uint32_t move_parent_existing = 0x2;
inline constexpr std::uint32_t take_parent_position = 0x10;
inline constexpr std::uint32_t take_parent_window = 0x20;
inline constexpr std::uint32_t take_parent_status = 0x40;
inline constexpr std::uint32_t with_locks_and_access = 0x80;
inline constexpr std::uint32_t callback_clear_status = 0x100;
inline constexpr std::uint32_t callback_check_end = 0x200;
}  // namespace sync_flag

class CGenericFile {
 public:
  static constexpr std::uint64_t memory_capacity = 65536;
  static constexpr std::uint32_t memory_open_limit = 128;

  CGenericFile();
  virtual ~CGenericFile();
  CGenericFile(const CGenericFile&) = delete;
  CGenericFile& operator=(const CGenericFile&) = delete;

  // An empty in-memory store of 64 KiB, zero-filled, whose size is that capacity; 8 when the
  // buffer cannot be had.
  std::uint32_t OpenMemory();
  // Any position from 0 (131 below); a kept window follows a position below the size.
  bool Seek(std::int64_t position);
  // As Seek, but only below the size (132, position unchanged).
  bool SeekExisting(std::int64_t position);
  // Up to `count` bytes at the position; `count` becomes the bytes moved, also on failure.
  bool Read(void* buffer, std::uint64_t& count);
  // In-memory and windowed objects never grow: a write past the size is 87.
  bool Write(const void* buffer, std::uint64_t& count);
  // Brings the window to the block of the position; 0 when nothing needs doing.
  std::uint32_t LoadBlock(std::uint64_t position);
  // Nested window locks: the first sets the window up, the release of the last frees it.
  std::uint32_t AcquireWindow();
  std::uint32_t ReleaseWindow();
  // For a range or a callback view; see sync_flag. 87 without a parent.
  std::uint32_t SyncWithParent(std::uint32_t flags);
  // Releases windows, finishes and closes the file and frees what the object owns; 0.
  std::uint32_t Close();

  std::wstring name;
  std::unique_ptr<std::uint8_t[]> extra_block;
  std::uint8_t open_option = 0;
  std::int8_t access_level = 0;
  bool in_memory = false;
  std::uint8_t buffer_owner_mark = 0;
  bool keep_backing = false;
  bool record_not_owned = false;
  std::uint8_t window_kind = window_kind::mapped;
  std::uint8_t spare = 0;
  std::int8_t write_access = 0;
  std::int8_t pending_file_action = 0;
  std::uint64_t position = 0;
  std::uint64_t window_start = 0;
  std::uint64_t size = 0;
  FileRecord* file_record = nullptr;
  std::uint8_t* buffer = nullptr;
  std::uint64_t window_length = 0;
  std::uint64_t window_capacity;
  std::uint32_t window_locks = 0;
  std::uint32_t open_limit = 0xFFFFFFFF;
  std::uint32_t status = 0;
  CGenericFile* parent = nullptr;
  std::uint64_t parent_offset = 0;
  GenericFileReadHook read_hook = nullptr;
  GenericFileReadFunction read_function = nullptr;
  void* hook_context = nullptr;
  std::unique_ptr<CBlockCache> block_cache;
  std::uintptr_t mapping_context = 0;

 private:
  bool fail(std::uint32_t code);
  // A range of a parent or a callback view: no writes, no window of its own.
  bool is_range() const { return parent != nullptr || read_function != nullptr; }
  bool is_callback_view() const { return read_function != nullptr; }
  bool copy_through_window(std::uint8_t* out, const std::uint8_t* in, std::uint64_t& count);
  bool read_memory(void* out, std::uint64_t& count);
  bool read_window(void* out, std::uint64_t& count);
  bool read_range(void* out, std::uint64_t& count);
  bool read_callback(void* out, std::uint64_t& count);
  void take_parent_window(bool with_locks_and_access);
  std::uint32_t acquire_range_window();
  // File records, windows over them and the block cache (generic_file_window.cc).
  bool read_record(void* out, std::uint64_t& count);
  bool write_record(const void* in, std::uint64_t& count);
  bool write_allocated(const void* in, std::uint64_t& count);
  std::uint32_t place_window(std::uint64_t at, bool may_switch);
  std::uint32_t load_allocated(std::uint64_t block, std::uint64_t length);
  std::uint32_t fill_window(std::uint64_t from, std::uint64_t count);
  std::uint32_t load_mapped(std::uint64_t block, std::uint64_t length, bool may_switch);
  std::uint32_t map_window(std::uint64_t start, std::uint64_t length);
  std::uint32_t switch_to_allocated();
  std::uint32_t set_up_window();
  std::uint32_t set_up_once();
  std::uint32_t read_whole_file();
  void free_window();
  std::uint32_t upgrade_to_writable();
  void close_file_record();
};

}  // namespace qel::root
