// VirtualAlloc, VirtualFree and VirtualProtect (declared at the end of memoryapi.h).
#include "platform/memoryapi.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/procfs.h"

#include "platform/detail/posix.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

// Regions reserved by VirtualAlloc, by base address, with their size: MEM_RELEASE unmaps them
// whole, as Windows releases a reservation.
struct region_table {
  // Held by reserve() while it records a region, and by VirtualFree from the lookup to the
  // erasure.
  std::mutex lock;
  std::map<std::uintptr_t, std::size_t> sizes;
};

// The first call builds the table; C++ makes that initialisation thread-safe, so the lock is
// needed only for the map itself.
region_table& regions() {
  static auto* table = new region_table;  // never destroyed: memory may be released during exit
  return *table;
}

// Matches whole values, not bits: a protection combined with a modifier such as PAGE_GUARD falls
// to the default and fails, leaving `*flags` untouched. The copy-on-write values are not listed,
// so VirtualAlloc refuses them, while VirtualProtect translates them before it calls here.
bool protection_flags(DWORD protection, int* flags) {
  switch (protection) {
    case PAGE_NOACCESS:
      *flags = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *flags = PROT_READ;
      return true;
    case PAGE_READWRITE:
      *flags = PROT_READ | PROT_WRITE;
      return true;
    case PAGE_EXECUTE:
      *flags = PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READ:
      *flags = PROT_READ | PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READWRITE:
      *flags = PROT_READ | PROT_WRITE | PROT_EXEC;
      return true;
    default:
      return false;
  }
}

// The protection of the mapping that holds `at`, from /proc/self/maps; nothing when unmapped.
// The lines are in the order of the addresses, so the first that ends above `at` decides.
std::optional<DWORD> current_protection(std::uintptr_t at) {
  std::optional<DWORD> protection;
  detail::find_line("/proc/self/maps", [&](std::string_view line) {
    unsigned long start = 0, end = 0;
    // Four permission characters and the terminator that %4s adds.
    char perms[5] = {};
    // The end of a range is exclusive: for "1000-3000 rw-p", 0x2fff belongs to this line and
    // 0x3000 moves on to the next.
    if (std::sscanf(std::string(line).c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || at >= end) return false;
    // `at` lies in a gap before this mapping. Later lines start higher still, so the search ends
    // with `protection` empty.
    if (at < start) return true;
    const bool read = perms[0] == 'r', write = perms[1] == 'w', execute = perms[2] == 'x';
    if (execute) {
      // Write is tested first, so a writable mapping is reported as read-write even when it lacks
      // the read bit. "r-xp" gives PAGE_EXECUTE_READ.
      protection = write ? PAGE_EXECUTE_READWRITE : read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    } else {
      protection = write ? PAGE_READWRITE : read ? PAGE_READONLY : PAGE_NOACCESS;
    }
    return true;
  });
  return protection;
}

// Asked of the system because the page size can differ between machines. It is a power of two,
// which the `~(page_size() - 1)` masks below depend on.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Maps `size` bytes and records them under the base, which is what later lets MEM_RELEASE work
// without a size. MAP_NORESERVE keeps a large reservation from claiming swap space up front.
LPVOID reserve(LPVOID address, SIZE_T size, int protection) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
  if (at != 0) {
    at &= ~std::uintptr_t{ALLOCATION_GRANULARITY - 1};
    // Plain MAP_FIXED would silently replace whatever is mapped there; this flag makes mmap fail
    // instead.
    flags |= MAP_FIXED_NOREPLACE;
  }
  void* base = ::mmap(reinterpret_cast<void*>(at), size, protection, flags, -1, 0);
  if (base == MAP_FAILED) {
    detail::fail_errno(errno, detail::missing_kind::file, detail::errno_call::fixed_address);
    return nullptr;
  }
  // Such a kernel may place the mapping elsewhere, so it is undone before the failure is reported
  // and nothing is recorded.
  if (at != 0 && reinterpret_cast<std::uintptr_t>(base) != at) {  // an old kernel ignored the hint
    ::munmap(base, size);
    detail::fail_with(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  std::lock_guard guard(regions().lock);
  regions().sizes[reinterpret_cast<std::uintptr_t>(base)] = size;
  return base;
}

}  // namespace

// MEM_RESERVE, alone or with MEM_COMMIT, creates a new mapping; MEM_COMMIT alone only changes the
// protection of pages already mapped.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection) {
  int prot = 0;
  if (size == 0 || !protection_flags(protection, &prot) || (allocation_type & ~(MEM_COMMIT | MEM_RESERVE)) != 0 ||
      allocation_type == 0)
    return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  // A bare reservation is inaccessible whatever protection was asked for, though that protection
  // must still be a valid one.
  if (allocation_type & MEM_RESERVE) return reserve(address, size, (allocation_type & MEM_COMMIT) ? prot : PROT_NONE);
  // Commit inside a reservation: the pages covering [address, address + size).
  if (address == nullptr) return detail::fail_with(ERROR_INVALID_ADDRESS), nullptr;
  // With 4 KiB pages, 0x1000 bytes at 0x10010 give first 0x10000 and end 0x11010: a length of
  // 0x1010, which mprotect rounds up to two pages.
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address) & ~(page_size() - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(address) + size;
  if (::mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0)
    return detail::fail_with(ERROR_INVALID_ADDRESS), nullptr;
  return reinterpret_cast<LPVOID>(first);
}

// MEM_RELEASE unmaps a whole region by its exact base; MEM_DECOMMIT empties a page range and
// leaves the region reserved, so it can be committed again.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  if (address == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (free_type == MEM_RELEASE) {
    if (size != 0) return detail::fail_with(ERROR_INVALID_PARAMETER);
    // The lock spans the unmapping and the erasure. Otherwise another thread could be given the
    // freed address and record it in between, and the erasure would drop the new entry.
    std::lock_guard guard(regions().lock);
    auto it = regions().sizes.find(reinterpret_cast<std::uintptr_t>(address));
    if (it == regions().sizes.end()) return detail::fail_with(ERROR_INVALID_ADDRESS);
    ::munmap(address, it->second);
    regions().sizes.erase(it);
    return TRUE;
  }
  if (free_type != MEM_DECOMMIT || size == 0) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address) & ~(page_size() - 1);
  const std::size_t length = reinterpret_cast<std::uintptr_t>(address) + size - first;
  // MADV_DONTNEED discards the contents of these private anonymous pages, so they read as zero if
  // committed again; PROT_NONE then makes access fault.
  if (::madvise(reinterpret_cast<void*>(first), length, MADV_DONTNEED) != 0 ||
      ::mprotect(reinterpret_cast<void*>(first), length, PROT_NONE) != 0)
    return detail::fail_with(ERROR_INVALID_ADDRESS);
  return TRUE;
}

BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD new_protection, DWORD* old_protection) {
  // Private mappings are copied on write anyway: the copy-on-write protections are the writable ones.
  if (new_protection == PAGE_WRITECOPY) new_protection = PAGE_READWRITE;
  if (new_protection == PAGE_EXECUTE_WRITECOPY) new_protection = PAGE_EXECUTE_READWRITE;
  int prot = 0;
  if (address == nullptr || size == 0 || old_protection == nullptr || !protection_flags(new_protection, &prot))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Read before mprotect, since afterwards the map would show the new protection. Only the mapping
  // holding `address` is reported, even if the range spans several.
  const auto old = current_protection(reinterpret_cast<std::uintptr_t>(address));
  if (!old) return detail::fail_with(ERROR_INVALID_ADDRESS);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(address) & ~(page_size() - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(address) + size;
  if (::mprotect(reinterpret_cast<void*>(first), end - first, prot) != 0)
    return detail::fail_errno(errno, detail::missing_kind::file, detail::errno_call::protect);
  *old_protection = *old;
  return TRUE;
}

}  // namespace qel::platform
