// A read-only mapping of an open file with one movable view.
#pragma once

#include <cstdint>

#include "platform/windef.h"

namespace qel::files {

class MappedView {
 public:
  MappedView() = default;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView() { release(); }

  // A pointer to the byte at `offset`, with `size` bytes behind it inside the view; error -1
  // for an unmapped view, 5 "Unable to read outside of the mapped view!" beyond it.
  const std::uint8_t* data_at(std::uint64_t offset, std::uint64_t size) const;
  // Error -1 for an unmapped view.
  std::uint64_t size() const;
  bool mapped() const { return mapped_; }
  void release();

 private:
  friend class FileMapping;
  bool mapped_ = false;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // Maps the open file read-only (the handle stays the caller's); a 0-byte file gets no
  // mapping object but counts as created. Error "Unable to create file mapping!".
  void create(qel::platform::HANDLE file);
  // Moves the view to [offset, offset + size) (size 0: the rest of the file), offset a
  // multiple of 64 KiB; returns the view's size, 0 at the end of the file.
  std::uint64_t map_view(std::int64_t offset, std::int64_t size);
  void close();

  const MappedView& view() const { return view_; }
  std::int64_t file_size() const { return file_size_; }
  bool created() const { return created_; }

 private:
  qel::platform::HANDLE file_ = qel::platform::INVALID_HANDLE_VALUE;
  bool created_ = false;
  qel::platform::HANDLE mapping_ = nullptr;
  std::int64_t file_size_ = 0;
  std::uint32_t protection_ = 0;
  MappedView view_;
};

// The view access that goes with a page protection (low byte): 2 -> 4, 4 -> 6, 8 -> 1,
// 0x20 -> 0x24, 0x40 -> 0x26, 0x80 -> 0x21, anything else 0.
std::uint32_t mapping_view_access(std::uint32_t protection);

}  // namespace qel::files
