/*
 * Maps a file for reading and hands out bounds-checked pointers into one view of it at a time.
 * create() makes the mapping from an open handle, map_view() replaces the current view, and
 * data_at() gives addresses that hold until the view is replaced, closed or destroyed. An empty
 * file has no mapping object behind it, yet it counts as created and its view of 0 bytes counts as
 * mapped.
 */
#include "root/file_mapping.h"

#include "platform/handleapi.h"
#include "platform/memoryapi.h"
#include "root/file_errors.h"
#include "root/files.h"

namespace qel::files {
namespace p = qel::platform;

const std::uint8_t* MappedView::data_at(std::uint64_t offset, std::uint64_t size) const {
  if (!mapped_) throw exceptions::error("Unable to retrieve pointer of the unmapped view!");
  // Written as a subtraction because offset + size could wrap; the first test keeps the
  // subtraction from wrapping. In a view of 100 bytes (100, 0) passes and (100, 1) fails.
  if (offset > size_ || size > size_ - offset) throw exceptions::error(5, "Unable to read outside of the mapped view!");
  return data_ + offset;
}

std::uint64_t MappedView::size() const {
  if (!mapped_) throw exceptions::error("Unable to retrieve size of unmapped view!");
  return size_;
}

void MappedView::release() {
  if (data_ != nullptr) p::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

FileMapping::~FileMapping() {
  view_.release();
  if (mapping_ != nullptr) p::CloseHandle(mapping_);
  if (file_ != p::INVALID_HANDLE_VALUE) p::CloseHandle(file_);
}

void FileMapping::create(p::HANDLE file) {
  const std::int64_t size = get_file_size(file);
  file_size_ = size;
  // Windows refuses to map a file of length 0, so that case makes no mapping and map_view() makes
  // no platform call for it.
  if (size != 0) {
    if (mapping_ != nullptr) {
      p::CloseHandle(mapping_);
      mapping_ = nullptr;
    }
    mapping_ = p::CreateFileMappingW(file, nullptr, p::PAGE_READONLY, static_cast<p::DWORD>(static_cast<std::uint64_t>(size) >> 32),
                                     static_cast<p::DWORD>(size), nullptr);
    if (mapping_ == nullptr) detail::throw_last_error("Unable to create file mapping!");
  }
  protection_ = p::PAGE_READONLY;
  created_ = true;
}

std::uint64_t FileMapping::map_view(std::int64_t offset, std::int64_t size) {
  if (!created_) throw exceptions::error("Unable to map a view of uninitialized mapping!");
  if (offset < 0 || offset > file_size_ || size < 0)
    throw exceptions::error(5, "Unable to map a view outside of the file mapping!");
  const std::int64_t rest = file_size_ - offset;
  // Size 0 asks for the rest, and a larger request is clipped. In a file of 150000 bytes, offset
  // 131072 with size 65536 gives 18928.
  const auto view_size = static_cast<std::uint64_t>(size == 0 ? rest : std::min(rest, size));
  const p::DWORD access = mapping_view_access(protection_ & 0xFF);
  // The old view goes first, so if the new one fails there is no view at all and older pointers
  // are dead.
  view_.release();
  if (view_size != 0) {
    const auto at = static_cast<std::uint64_t>(offset);
    void* data = p::MapViewOfFile(mapping_, access, static_cast<p::DWORD>(at >> 32), static_cast<p::DWORD>(at),
                                  static_cast<p::SIZE_T>(view_size));
    if (data == nullptr) detail::throw_last_error("Unable to create mapping view!");
    view_.data_ = static_cast<const std::uint8_t*>(data);
    view_.size_ = view_size;
  }
  view_.mapped_ = true;
  return view_size;
}

void FileMapping::close() {
  file_size_ = 0;
  view_.release();
  protection_ = 0;
  if (mapping_ != nullptr) p::CloseHandle(mapping_);
  mapping_ = nullptr;
  created_ = false;
  if (file_ != p::INVALID_HANDLE_VALUE) p::CloseHandle(file_);
  file_ = p::INVALID_HANDLE_VALUE;
}

// Only the low byte selects the access, so 0x102 is treated as 0x02. A protection outside the list
// gives 0.
std::uint32_t mapping_view_access(std::uint32_t protection) {
  switch (protection & 0xFF) {
    case p::PAGE_READONLY: return p::FILE_MAP_READ;
    case p::PAGE_READWRITE: return p::FILE_MAP_READ | p::FILE_MAP_WRITE;
    case p::PAGE_WRITECOPY: return p::FILE_MAP_COPY;
    case p::PAGE_EXECUTE_READ: return p::FILE_MAP_EXECUTE | p::FILE_MAP_READ;
    case p::PAGE_EXECUTE_READWRITE: return p::FILE_MAP_EXECUTE | p::FILE_MAP_READ | p::FILE_MAP_WRITE;
    case p::PAGE_EXECUTE_WRITECOPY: return p::FILE_MAP_EXECUTE | p::FILE_MAP_COPY;
    default: return 0;
  }
}

}  // namespace qel::files
