/*
 * Implements Windows file mappings on top of mmap. CreateFileMappingW checks the protection
 * against the file's access, settles the size and keeps both with the file in a mapping_object
 * behind a handle; MapViewOfFile turns a range of that object into an mmap. The length of each
 * view goes into a table guarded by g_views_lock, because UnmapViewOfFile is given only an address
 * while munmap needs a length too.
 */
#include "platform/memoryapi.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/detail/faults.h"
#include "platform/files/file_object.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"

namespace qel::platform {
namespace {

inline constexpr DWORD ERROR_FILE_INVALID_VALUE = 1006;
inline constexpr DWORD ERROR_MAPPED_ALIGNMENT_VALUE = 1132;

class mapping_object : public detail::kernel_object {
 public:
  // Shared ownership lets views be made after the caller has closed its file handle.
  std::shared_ptr<detail::file_object> file;
  DWORD protect = 0;
  // Never 0 in a mapping that was handed out; it bounds the offset and length of every view.
  ULONGLONG size = 0;
};

struct protection {
  bool write = false;
  bool copy = false;
  bool execute = false;
};

// The value is matched whole, so a protection combined with any further bit is refused. Reading is
// implied by all six accepted values and has no field of its own.
bool parse_protect(DWORD protect, protection& p) {
  switch (protect) {
    case PAGE_READONLY: return true;
    case PAGE_READWRITE: p.write = true; return true;
    case PAGE_WRITECOPY: p.copy = true; return true;
    case PAGE_EXECUTE_READ: p.execute = true; return true;
    case PAGE_EXECUTE_READWRITE: p.write = p.execute = true; return true;
    case PAGE_EXECUTE_WRITECOPY: p.copy = p.execute = true; return true;
    default: return false;
  }
}

// Copy-on-write asks only for read access, since its writes never reach the file.
bool file_allows(DWORD access, const protection& p) {
  const bool readable = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  const bool writable = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  return readable && (!p.write || writable);
}

// Views made by MapViewOfFile and their lengths, for UnmapViewOfFile.
std::mutex g_views_lock;
// The map is never destroyed, so a view can still be unmapped while static objects are torn down.
// Callers hold g_views_lock.
std::map<const void*, std::size_t>& views() {
  static auto* map = new std::map<const void*, std::size_t>;
  return *map;
}

// Windows' view access against the mapping's protection: the mmap protection and flags.
bool view_protection(DWORD access, const protection& p, int& prot, int& flags) {
  // Reduced before the mask check, so all access needs a writable protection but not an executable
  // one.
  if (access == FILE_MAP_ALL_ACCESS) access = FILE_MAP_READ | FILE_MAP_WRITE;
  if (access & ~(FILE_MAP_COPY | FILE_MAP_WRITE | FILE_MAP_READ | FILE_MAP_EXECUTE)) return false;
  prot = PROT_READ;
  flags = MAP_SHARED;
  // Copy wins over write: with both bits set the view is private, and the mapping need not be
  // writable.
  if (access & FILE_MAP_COPY) {
    prot |= PROT_WRITE;
    flags = MAP_PRIVATE;
  } else if (access & FILE_MAP_WRITE) {
    if (!p.write) return false;
    prot |= PROT_WRITE;
  }
  if (access & FILE_MAP_EXECUTE) {
    if (!p.execute) return false;
    prot |= PROT_EXEC;
  }
  return true;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES*, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name) {
  protection p;
  if (file == INVALID_HANDLE_VALUE || name != nullptr || !parse_protect(protect, p))
    return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return nullptr;
  if (auto error = detail::injected_failure_on("CreateFileMappingW", *object))
    return detail::fail_with(*error), nullptr;
  if (!file_allows(object->access(), p)) return detail::fail_with(ERROR_ACCESS_DENIED), nullptr;
  struct stat st {};
  if (::fstat(object->fd(), &st) != 0) return detail::fail_errno(), nullptr;
  // The halves form one 64-bit size: high 1 and low 0 give 4294967296 bytes. Zero stands for the
  // file's present size.
  ULONGLONG size = (static_cast<ULONGLONG>(maximum_size_high) << 32) | maximum_size_low;
  if (size == 0) size = static_cast<ULONGLONG>(st.st_size);
  if (size == 0) return detail::fail_with(ERROR_FILE_INVALID_VALUE), nullptr;
  if (size > static_cast<ULONGLONG>(st.st_size)) {
    if (!p.write) return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    // A writable mapping grows the file, as on Windows.
    if (::ftruncate(object->fd(), static_cast<off_t>(size)) != 0) return detail::fail_errno(), nullptr;
  }
  auto mapping = std::make_shared<mapping_object>();
  mapping->file = std::move(object);
  mapping->protect = protect;
  mapping->size = size;
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(std::move(mapping));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  auto object = detail::lookup_as<mapping_object>(mapping);
  if (!object) return nullptr;
  protection p;
  // The result can be ignored: CreateFileMappingW accepted the same value through the same
  // function.
  parse_protect(object->protect, p);
  int prot = 0, flags = 0;
  if (!view_protection(access, p, prot, flags)) return detail::fail_with(ERROR_ACCESS_DENIED), nullptr;
  const ULONGLONG offset = (static_cast<ULONGLONG>(offset_high) << 32) | offset_low;
  if (offset % ALLOCATION_GRANULARITY != 0) return detail::fail_with(ERROR_MAPPED_ALIGNMENT_VALUE), nullptr;
  // Subtracting cannot wrap once offset is known to be below size, whereas offset + bytes could
  // overflow. With size 100 and offset 0, 100 bytes pass and 101 are refused.
  if (offset >= object->size || bytes > object->size - offset) return detail::fail_with(ERROR_ACCESS_DENIED), nullptr;
  const SIZE_T length = bytes == 0 ? object->size - offset : bytes;
  if (auto error = detail::injected_failure_on("MapViewOfFile", *object->file))
    return detail::fail_with(*error), nullptr;
  // The kernel keeps its own reference to the file, so the view stays valid after the mapping
  // handle is closed.
  void* address = ::mmap(nullptr, length, prot, flags, object->file->fd(), static_cast<off_t>(offset));
  if (address == MAP_FAILED) return detail::fail_errno(), nullptr;
  std::lock_guard guard(g_views_lock);
  views()[address] = length;
  return address;
}

BOOL UnmapViewOfFile(LPCVOID address) {
  std::size_t length = 0;
  {
    std::lock_guard guard(g_views_lock);
    auto it = views().find(address);
    if (it == views().end()) return detail::fail_with(ERROR_INVALID_ADDRESS);
    length = it->second;
    // Erased before munmap: once the range is free, another thread may be given the same address,
    // and a later erase would remove that thread's entry.
    views().erase(it);
  }
  if (::munmap(const_cast<void*>(address), length) != 0) return detail::fail_errno();
  return TRUE;
}

}  // namespace qel::platform
