/*
 * Maps files into memory and remembers which section lies behind which view, so that further views
 * can be made from an address alone. MapFile records its view in one table of the registry;
 * MapView finds the section there and records the new view, with a use count, in a second table.
 * UnmapView removes the entry and closes the section once neither table mentions it. Callers that
 * pass a context hold the section themselves and bypass the tables. The registry's lock covers the
 * table accesses, not the mapping calls.
 */
#include "root/legacy/legacy_mappings.h"

#include <new>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/memoryapi.h"
#include "platform/winerror.h"
#include "root/legacy/legacy_runtime.h"

namespace qel::root {
namespace {

using namespace qel::platform;

// The section's page protection and the view's access rights have to fit each other, so they are
// chosen together.
struct protection {
  DWORD page;
  DWORD view_access;
};

// The access bits of the flag word; false for none or an unknown combination.
bool protection_of(std::uint32_t flags, protection* out) {
  // The low four bits alone select the access, so 0x41 (exact size and read) is treated as read.
  switch (flags & 0xF) {
    case mapping_flag::read:
      *out = {PAGE_READONLY, FILE_MAP_READ};
      return true;
    case mapping_flag::read | mapping_flag::execute:
      *out = {PAGE_EXECUTE_READ, FILE_MAP_READ | FILE_MAP_EXECUTE};
      return true;
    case mapping_flag::copy_on_write:
      *out = {PAGE_WRITECOPY, FILE_MAP_COPY};
      return true;
    case mapping_flag::copy_on_write | mapping_flag::execute:
      *out = {PAGE_EXECUTE_WRITECOPY, FILE_MAP_COPY | FILE_MAP_EXECUTE};
      return true;
    case mapping_flag::full_access:
      *out = {PAGE_READWRITE, FILE_MAP_ALL_ACCESS};
      return true;
    // Execute alone means the same as full access with execute.
    case mapping_flag::execute:
    case mapping_flag::full_access | mapping_flag::execute:
      *out = {PAGE_EXECUTE_READWRITE, FILE_MAP_ALL_ACCESS | FILE_MAP_EXECUTE};
      return true;
    // Combinations such as read with copy on write (0x3) end here, and so does a word without
    // access bits.
    default:
      return false;
  }
}

// Copy on write does not count: its changes stay in memory, so it gives no reason to enlarge the
// file.
bool writable(DWORD page) { return page == PAGE_READWRITE || page == PAGE_EXECUTE_READWRITE; }

// The requested size for paging-file memory or an exact size; for a writable mapping only when
// it exceeds the file; otherwise 0 (the whole file).
std::uint64_t section_size(FileRecord* record, std::uint32_t flags, DWORD page, std::uint64_t size) {
  if (record == nullptr || (flags & mapping_flag::exact_size)) return size;
  // For a file of 4096 bytes, a writable request of 65536 gives a section of 65536 and extends the
  // file, while a request of 1000 gives 0, the whole file. A read-only section cannot extend the
  // file, so its size is left to the file too.
  if (writable(page) && size > GetFileSize64(record)) return size;
  return 0;
}

// Holds the registry's lock for one scope, so it is released on early returns and when an
// insertion throws. Copying is disabled because a copy would leave the critical section a second
// time.
class registry_lock {
 public:
  explicit registry_lock(mapping_registry& r) : r_(r) { EnterCriticalSection(r_.lock); }
  ~registry_lock() { LeaveCriticalSection(r_.lock); }
  registry_lock(const registry_lock&) = delete;
  registry_lock& operator=(const registry_lock&) = delete;

 private:
  mapping_registry& r_;
};

// Several views can share a section, so both tables are searched by value. The caller must hold
// the registry's lock.
bool section_in_use(const mapping_registry& r, HANDLE section) {
  for (const auto& [view, s] : r.views)
    if (s == section) return true;
  for (const auto& [view, entry] : r.remapped)
    if (entry.second == section) return true;
  return false;
}

void* map(HANDLE section, DWORD access, std::uint64_t offset, std::uint64_t size) {
  // The 64-bit offset travels in two halves: 0x100010000 becomes 1 and 0x10000. A size of 0 maps
  // up to the end of the section.
  return MapViewOfFile(section, access, static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset),
                       static_cast<SIZE_T>(size));
}

// The section of a registered view (0 when it is not registered).
HANDLE registered_section(const mapping_registry& r, void* view) {
  // The caller must hold the registry's lock. An address found among the first views wins over the
  // same one in the second table.
  if (auto it = r.views.find(view); it != r.views.end()) return it->second;
  if (auto it = r.remapped.find(view); it != r.remapped.end()) return it->second.second;
  return nullptr;
}

}  // namespace

std::uint32_t MapFile(FileRecord* record, std::uint32_t flags, void** view, std::uint64_t size, std::uint64_t offset,
                      mapping_context* context) {
  protection p{};
  if (flags == 0 || view == nullptr || !protection_of(flags, &p) || (flags & mapping_flag::image))
    return ERROR_INVALID_PARAMETER;
  mapping_registry* registry = legacy_mappings();
  // Without a registry, a view can be made only if nobody needs to look it up later. Testing this
  // before the section is created leaves nothing to undo.
  if (registry == nullptr && !(flags & mapping_flag::unregistered) && context == nullptr) return ERROR_BAD_ARGUMENTS;
  const std::uint64_t maximum = section_size(record, flags, p.page, size);
  const HANDLE file = record != nullptr ? record->handle : INVALID_HANDLE_VALUE;
  HANDLE section = CreateFileMappingW(file, nullptr, p.page, static_cast<DWORD>(maximum >> 32),
                                      static_cast<DWORD>(maximum), nullptr);
  // The error is read at once, before another call can replace it.
  if (section == nullptr) return GetLastError();
  void* address = map(section, p.view_access, offset, size);
  if (address == nullptr) {
    // Saved before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(section);
    return code;
  }
  // This flag goes before a context: if both are given, the context is not filled.
  if (flags & mapping_flag::unregistered) {
    CloseHandle(section);  // the view keeps the mapping alive
  } else if (context != nullptr) {
    *context = {size, section};
  } else {
    // Recording the view can run out of memory. The view and the section are then both given up,
    // since no one could find the section again, and the caller's slot stays untouched.
    try {
      registry_lock lock(*registry);
      registry->views.emplace(address, section);
    } catch (const std::bad_alloc&) {
      UnmapViewOfFile(address);
      CloseHandle(section);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  *view = address;
  return ERROR_SUCCESS;
}

std::uint32_t MapView(void* old_view, const mapping_context* context, std::uint32_t flags, void** view,
                      std::uint64_t size, std::uint64_t offset, bool duplicate_section, mapping_context* new_context) {
  protection p{};
  if (view == nullptr || (flags & mapping_flag::unregistered) || !protection_of(flags, &p))
    return ERROR_INVALID_PARAMETER;
  if (duplicate_section) return ERROR_CALL_NOT_IMPLEMENTED;
  mapping_registry* registry = legacy_mappings();
  // A context's section has priority; the old view is looked up when there is none.
  HANDLE section = context != nullptr ? context->section : nullptr;
  if (section == nullptr && registry != nullptr && old_view != nullptr) {
    registry_lock lock(*registry);
    section = registered_section(*registry, old_view);
  }
  if (section == nullptr) return ERROR_INVALID_PARAMETER;
  void* address = map(section, p.view_access, offset, size);
  if (address == nullptr && GetLastError() == ERROR_NOT_ENOUGH_MEMORY && old_view != nullptr) {
    // Room for the new view: the old one goes first (its section stays for the new view).
    if (registry != nullptr) {
      registry_lock lock(*registry);
      // The entry goes before the address is unmapped. In the other order, another thread could be
      // given the same address and have its fresh entry erased.
      registry->views.erase(old_view);
      registry->remapped.erase(old_view);
    }
    UnmapViewOfFile(old_view);
    address = map(section, p.view_access, offset, size);
  }
  if (address == nullptr) return GetLastError();
  if (new_context != nullptr) *new_context = {size, section};
  // With a context, the caller owns the section, so the view stays out of the registry.
  if (registry != nullptr && context == nullptr) {
    registry_lock lock(*registry);
    // A new address starts at 0 and becomes 1. If the address is already listed, its count goes to
    // 2, and UnmapView must then be called twice before it is unmapped.
    ++registry->remapped[address].first;
    registry->remapped[address].second = section;
  }
  *view = address;
  return ERROR_SUCCESS;
}

std::uint32_t UnmapView(void* view, const mapping_context* context) {
  if (view == nullptr) return ERROR_INVALID_PARAMETER;
  // The context's section is closed even when unmapping fails. The result is taken first so that
  // CloseHandle cannot disturb the error.
  if (context != nullptr) {
    const BOOL unmapped = UnmapViewOfFile(view);
    const DWORD code = unmapped ? ERROR_SUCCESS : GetLastError();
    if (context->section != nullptr) CloseHandle(context->section);
    return code;
  }
  mapping_registry* registry = legacy_mappings();
  HANDLE section = nullptr;
  // Stays true for an address found in neither table, such as an unregistered view, which is then
  // simply unmapped.
  bool last_user = true;
  if (registry != nullptr) {
    registry_lock lock(*registry);
    if (auto it = registry->remapped.find(view); it != registry->remapped.end()) {
      section = it->second.second;
      // With a count of 2 the first call stops at 1 and returns success below, leaving the view
      // mapped.
      last_user = --it->second.first <= 0;
      if (last_user) registry->remapped.erase(it);
    } else if (auto found = registry->views.find(view); found != registry->views.end()) {
      section = found->second;
      registry->views.erase(found);
    }
    if (!last_user) return ERROR_SUCCESS;
    // This view's entry is already gone, so a match means another view still uses the section.
    // Removing and searching under one lock means that, of two threads dropping the last two
    // views, just the later one closes the handle.
    if (section != nullptr && section_in_use(*registry, section)) section = nullptr;
  }
  const DWORD code = UnmapViewOfFile(view) ? ERROR_SUCCESS : GetLastError();
  if (section != nullptr) CloseHandle(section);
  return code;
}

}  // namespace qel::root
