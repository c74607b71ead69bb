// File mappings over mmap(2).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

inline constexpr DWORD FILE_MAP_COPY = 0x1;
inline constexpr DWORD FILE_MAP_WRITE = 0x2;
inline constexpr DWORD FILE_MAP_READ = 0x4;
inline constexpr DWORD FILE_MAP_EXECUTE = 0x20;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

// The granularity of view offsets, as on Windows.
inline constexpr DWORD ALLOCATION_GRANULARITY = 0x10000;

struct SECURITY_ATTRIBUTES;

// A mapping object over an open file (the file handle is not taken over; the object keeps the
// file open). Size 0 means the file's size; an empty file then is 1006; a read-only mapping
// larger than the file is 8. No paging-file mappings (INVALID_HANDLE_VALUE), no names, no SEC_
// flags (87); protection beyond the PAGE_ values above is 87, and one the file's access does
// not allow is 5.
HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* security, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name);
// mmap(2) of `bytes` (0: to the end of the mapping) at the offset, which must be a multiple of
// ALLOCATION_GRANULARITY (1132). A view beyond the mapping's size is 5, an access the
// protection does not allow 5. FILE_MAP_COPY views are private.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
// munmap(2) of a view made by MapViewOfFile; any other address is 487.
BOOL UnmapViewOfFile(LPCVOID address);

}  // namespace qel::platform

namespace qel::platform {

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_DECOMMIT = 0x4000;
inline constexpr DWORD MEM_RELEASE = 0x8000;

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_EXECUTE = 0x10;

// Private anonymous memory: MEM_RESERVE maps the region inaccessible (mmap PROT_NONE),
// MEM_COMMIT (alone, inside a reserved region) gives pages the protection (mprotect); both
// together do it at once. A null address lets the system choose; a given address is rounded
// down to the allocation granularity for a reservation (MAP_FIXED_NOREPLACE: 487 when taken).
// Protections PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE, PAGE_EXECUTE, PAGE_EXECUTE_READ,
// PAGE_EXECUTE_READWRITE; others 87. No large pages, write watches or physical memory.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection);
// MEM_RELEASE (size 0) unmaps a whole region reserved by VirtualAlloc (other addresses 487);
// MEM_DECOMMIT discards the pages and makes them inaccessible again.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);
// mprotect(2) of the pages that hold [address, address + size), any mapping of the process (a
// program's own code included). *old_protection is the protection of the first page, read from
// /proc/self/maps. The copy-on-write protections are taken as their writable twins (private
// mappings copy on write anyway); an address outside every mapping is 487.
BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD new_protection, DWORD* old_protection);

// Copies memory of this process (the pseudo handle of GetCurrentProcess; other handles 6)
// without faulting: an unreadable range fails with 299 (partial copy) and *read holds the
// bytes copied before it (process_vm_readv). `read` may be null.
BOOL ReadProcessMemory(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read);

}  // namespace qel::platform
