// The older layer's file mappings: a section over an open-file record and views of it, kept in
// the runtime's mapping registry so that a view can find its section again. Functions return a
// Windows error code (0 for success) and never throw.
#pragma once

#include <cstdint>

#include "platform/windef.h"
#include "root/legacy/legacy_files.h"

namespace qel::root {

namespace mapping_flag {
inline constexpr std::uint32_t read = 0x1;           // PAGE_READONLY, FILE_MAP_READ
inline constexpr std::uint32_t copy_on_write = 0x2;  // PAGE_WRITECOPY, FILE_MAP_COPY
inline constexpr std::uint32_t full_access = 0x4;    // PAGE_READWRITE, FILE_MAP_ALL_ACCESS
inline constexpr std::uint32_t execute = 0x8;        // the same with execute rights
inline constexpr std::uint32_t unregistered = 0x10;  // the view is not registered
inline constexpr std::uint32_t exact_size = 0x40;    // the section has exactly the requested size
inline constexpr std::uint32_t image = 0x80;         // an executable image section
}  // namespace mapping_flag

// The section behind a view, for callers that keep it themselves.
struct mapping_context {
  std::uint64_t size;
  platform::HANDLE section;
};

// Creates a section over the record's file (no record: paging-file memory, which the platform
// layer does not offer) and maps a view of `size` bytes (0: the file's size) at the offset.
// 87 for missing flags or view slot, or for an image section (not supported here); 160 while
// the runtime (and its mapping registry) is not initialised.
std::uint32_t MapFile(FileRecord* record, std::uint32_t flags, void** view, std::uint64_t size, std::uint64_t offset,
                      mapping_context* context = nullptr);
// Another view of the section behind `old_view` (a registered view) or `context`. A duplicate
// of the section handle is not available here (120).
std::uint32_t MapView(void* old_view, const mapping_context* context, std::uint32_t flags, void** view,
                      std::uint64_t size, std::uint64_t offset, bool duplicate_section,
                      mapping_context* new_context = nullptr);
// Unmaps a view; its section is closed when no view uses it any more (a context's section is
// closed with it).
std::uint32_t UnmapView(void* view, const mapping_context* context = nullptr);

}  // namespace qel::root
