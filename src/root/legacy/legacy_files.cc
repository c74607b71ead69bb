/*
 * Translates an open flag word into CreateFileW arguments and runs positioned reads and writes
 * over the resulting handle. OpenFile either adopts a handle spelled out in the path or goes
 * through open_win32, then gives the caller a heap record that CloseFileRecord must release. The
 * four read and write entry points turn their count into a list of requests for transfer_at, which
 * seeks once and lets the handle's own file pointer carry on. That pointer belongs to the handle,
 * so a positioned call also changes where a later plain ReadFile or WriteFile starts.
 */
#include "root/legacy/legacy_files.h"

#include <cwchar>
#include <new>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"
#include "root/legacy/legacy_config.h"
#include "root/nocase.h"

namespace qel::root {
namespace {

using namespace qel::platform;

// Windows access rights and open flags, as CreateFileW takes them.
constexpr DWORD kFileAppendData = 0x0004;
constexpr DWORD kFileReadAttributes = 0x0080;
constexpr DWORD kFileWriteAttributes = 0x0100;
constexpr DWORD kAttributeNotContentIndexed = 0x2000;
constexpr DWORD kFlagWriteThrough = 0x80000000;
constexpr DWORD kFlagOverlapped = 0x40000000;
constexpr DWORD kFlagRandomAccess = 0x10000000;
constexpr DWORD kFlagSequentialScan = 0x08000000;
constexpr DWORD kFlagDeleteOnClose = 0x04000000;
constexpr DWORD kFlagBackupSemantics = 0x02000000;
constexpr DWORD kFlagOpenReparsePoint = 0x00200000;

constexpr std::uint32_t kMaxRequest = 0x80000000;  // requests of a count beyond 32 bits

// Each flag adds its right independently, except the last test, which is inverted: SYNCHRONIZE is
// added when overlapped is absent. A plain read therefore gives 0x80000000 | 0x100000.
DWORD access_of(std::uint32_t flags) {
  DWORD access = 0;
  if (flags & open_flag::read) access |= GENERIC_READ;
  if (flags & open_flag::write) access |= GENERIC_WRITE;
  // Both flags ask for the same right here; win32_open_of tells them apart when it decides whether
  // a denied open may be retried without it.
  if (flags & (open_flag::write_attributes_or_less | open_flag::write_attributes)) access |= kFileWriteAttributes;
  if (flags & open_flag::append_data) access |= kFileAppendData;
  if (flags & open_flag::execute) access |= GENERIC_EXECUTE;
  if (flags & open_flag::delete_access) access |= DELETE;
  if (flags & open_flag::read_attributes) access |= kFileReadAttributes;
  if (!(flags & open_flag::overlapped)) access |= SYNCHRONIZE;
  return access;
}

// No share flag gives 0, an exclusive open: other opens of the file fail until this handle is
// closed.
DWORD share_of(std::uint32_t flags) {
  DWORD share = 0;
  if (flags & open_flag::share_read) share |= FILE_SHARE_READ;
  if (flags & open_flag::share_write) share |= FILE_SHARE_WRITE;
  if (flags & open_flag::share_delete) share |= FILE_SHARE_DELETE;
  return share;
}

// The two flags form a pair, so open_always changes meaning beside create: together they give
// CREATE_NEW, which fails on an existing file, while create alone replaces its contents. With
// neither, the file must exist.
DWORD disposition_of(std::uint32_t flags) {
  const bool always = (flags & open_flag::open_always) != 0;
  if (flags & open_flag::create) return always ? CREATE_NEW : CREATE_ALWAYS;
  return always ? OPEN_ALWAYS : OPEN_EXISTING;
}

// The hint field (bits 24 to 26); 0 values outside it; false for an unknown hint.
bool hint_of(std::uint32_t flags, DWORD* out) {
  // The field is compared as a whole because its values share bits: 0x5000000 contains the
  // 0x4000000 of temporary, so testing single bits would mistake random access for a temporary
  // file.
  switch (flags & open_flag::hint_field) {
    case 0:
      *out = 0;
      return true;
    case open_flag::temporary:
      *out = FILE_ATTRIBUTE_TEMPORARY | kAttributeNotContentIndexed;
      return true;
    case open_flag::random_access:
      *out = kFlagRandomAccess;
      return true;
    case open_flag::sequential_scan:
      *out = kFlagSequentialScan;
      return true;
    case open_flag::write_through:
      *out = kFlagWriteThrough;
      return true;
    default:
      // Field values 0x1000000 to 0x3000000 end here, with the output left unwritten.
      return false;
  }
}

// "*FILE:" and a hexadecimal number.
bool parse_borrowed_handle(const wchar_t* path, HANDLE* handle) {
  // The prefix is case-sensitive. An empty number has to be refused here, because wcstoull would
  // convert nothing, leave end on the terminator and pass the check below as handle 0.
  if (std::wcsncmp(path, L"*FILE:", 6) != 0 || path[6] == L'\0') return false;
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(path + 6, &end, 16);
  // The number must reach the end of the string: "*FILE:1a4" is handle 0x1a4, while "*FILE:zz"
  // stops at the first z and is then opened as an ordinary path.
  if (end == nullptr || *end != L'\0') return false;
  *handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  return true;
}

// The path names the filter proxy device: "\\?\" or "\\.\" and the device's name.
bool names_filter_proxy(const wchar_t* path) {
  const std::wstring_view text(path);
  // The length is tested first so that the four prefix characters can be indexed.
  if (text.size() < 4 ||
      !(text[0] == L'\\' && text[1] == L'\\' && (text[2] == L'?' || text[2] == L'.') && text[3] == L'\\'))
    return false;
  // Only the start of the text after the four prefix characters has to match, ignoring case, so
  // whatever follows the device name does not matter.
  const std::wstring device = FormatDeviceName(L"qelMonFltProxy\\");
  return text.size() >= 4 + device.size() && nocase::compare(text.substr(4, device.size()), device) == 0;
}

// The distance is signed and relative to the method: 0 with FILE_END goes to the end of the file,
// while FILE_BEGIN takes the position itself.
std::uint32_t seek(HANDLE handle, std::uint64_t position, DWORD method) {
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(position);
  return SetFilePointerEx(handle, distance, nullptr, method) ? ERROR_SUCCESS : GetLastError();
}

// Fills the record only on success; on an error the caller still holds the record as it passed it
// in.
std::uint32_t open_win32(const wchar_t* path, std::uint32_t flags, FileRecord& record) {
  win32_open open{};
  if (const std::uint32_t code = win32_open_of(flags, &open)) return code;
  HANDLE handle =
      CreateFileW(path, open.access, open.share, nullptr, open.disposition, open.flags_and_attributes, nullptr);
  // One retry, made only for a denied open whose flags allow it. If that fails too, the error
  // returned below is the retry's.
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && open.fallback_access != 0)
    handle = CreateFileW(path, open.fallback_access, open.share, nullptr, open.disposition, open.flags_and_attributes,
                         nullptr);
  // A sharing violation would ask the self-protection driver, which does not exist here.
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  // Taken before any other call can replace it: after a successful CREATE_ALWAYS or OPEN_ALWAYS
  // the last error is 183 if the file already existed and 0 if it is new.
  const DWORD after_open = GetLastError();
  record.handle = handle;
  // CREATE_NEW succeeds only by creating, so it needs no look at the last error. OPEN_EXISTING
  // never creates and is left out whatever the last error holds.
  if (open.disposition == CREATE_NEW || (open.disposition != OPEN_EXISTING && after_open == ERROR_SUCCESS))
    record.options |= record_option::created;
  return ERROR_SUCCESS;
}

bool usable(const FileRecord* record) {
  return record != nullptr && record->handle != INVALID_HANDLE_VALUE && record->handle != nullptr;
}

// The requests in order from the position (the layer has no explicit-offset call: position
// first, then sequential transfers). Stops at the first error or short transfer: a short read
// is 259 without an out count, a short write always 29.
template <typename Transfer>
std::uint32_t transfer_at(FileRecord* record, std::uint64_t position, const std::vector<std::uint32_t>& sizes,
                          std::uint64_t& done, bool has_out_count, bool is_write, Transfer transfer) {
  // Reset before the checks, so callers can copy it out on every path.
  done = 0;
  if (!usable(record)) return ERROR_INVALID_PARAMETER;
  // Comes after the record check, so a count of 0 on a missing record is still 87; on a good one
  // the file pointer stays where it was.
  if (sizes.empty()) return ERROR_SUCCESS;
  if (const std::uint32_t code = seek(record->handle, position, FILE_BEGIN)) return code;
  for (const std::uint32_t size : sizes) {
    DWORD moved = 0;
    // The bytes moved so far double as the buffer offset: for 5 GiB the second request starts
    // 0x80000000 bytes into the buffer.
    const BOOL ok = transfer(record->handle, done, size, &moved);
    // Added before the error test so that a failing call still reports what was moved.
    done += moved;
    if (!ok) return GetLastError();
    // A caller without an out count could not notice a short read, so it gets an error instead: 10
    // bytes wanted at 6 of a 9-byte file move 3 and return 259.
    if (moved < size) return is_write ? ERROR_WRITE_FAULT : (has_out_count ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS);
  }
  return ERROR_SUCCESS;
}

BOOL read_into(std::uint8_t* bytes, HANDLE h, std::uint64_t offset, std::uint32_t n, DWORD* moved) {
  return ReadFile(h, bytes + offset, n, moved, nullptr);
}

BOOL write_from(const std::uint8_t* bytes, HANDLE h, std::uint64_t offset, std::uint32_t n, DWORD* moved) {
  return WriteFile(h, bytes + offset, n, moved, nullptr);
}

// A zero count becomes an empty list rather than a request of 0 bytes, so transfer_at returns
// before it seeks.
std::vector<std::uint32_t> single_request(std::uint32_t count) {
  return count == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{count};
}

}  // namespace

// Writes the output only after the flags are accepted. Bits it does not translate, such as native
// or driver_on_sharing_violation, are passed over without an error.
std::uint32_t win32_open_of(std::uint32_t flags, win32_open* out) {
  if (flags & open_flag::unsupported) return ERROR_CALL_NOT_IMPLEMENTED;
  DWORD hint = 0;
  if (!hint_of(flags, &hint)) return ERROR_INVALID_PARAMETER;
  out->access = access_of(flags);
  // Nonzero only when the right is optional: read with write_attributes_or_less has access
  // 0x80100100 and fallback 0x80100000. Setting write_attributes as well makes the right mandatory
  // and turns the retry off.
  out->fallback_access = (flags & open_flag::write_attributes_or_less) && !(flags & open_flag::write_attributes)
                             ? out->access & ~kFileWriteAttributes
                             : 0;
  out->share = share_of(flags);
  out->disposition = disposition_of(flags);
  DWORD f = hint;
  if (flags & open_flag::overlapped) f |= kFlagOverlapped;
  if (flags & open_flag::reparse_point) f |= kFlagOpenReparsePoint;
  // CreateFileW opens a directory only with backup semantics, so both flags lead to the same bit.
  if (flags & (open_flag::directory | open_flag::backup)) f |= kFlagBackupSemantics;
  if (flags & open_flag::delete_on_close) f |= kFlagDeleteOnClose;
  out->flags_and_attributes = f;
  return ERROR_SUCCESS;
}

// On success the caller owns the record. Bad arguments return before the slot is touched; every
// later failure leaves it null.
std::uint32_t OpenFile(const wchar_t* path, std::uint32_t flags, FileRecord** slot) {
  if (path == nullptr || slot == nullptr || flags == 0) return ERROR_INVALID_PARAMETER;
  *slot = nullptr;
  auto* record = new (std::nothrow) FileRecord{INVALID_HANDLE_VALUE};
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  HANDLE borrowed = nullptr;
  // A borrowed name skips the translation of the flags: access and sharing stay as they were when
  // the handle was first opened.
  if (parse_borrowed_handle(path, &borrowed)) {
    record->handle = borrowed;
    record->borrowed = true;
    // Rewinds the pointer of the handle itself, so its owner sees the move as well.
    seek(borrowed, 0, FILE_BEGIN);
    *slot = record;
    return ERROR_SUCCESS;
  }
  if (const std::uint32_t code = open_win32(path, flags, *record)) {
    delete record;
    return code;
  }
  // Append is just a starting position for plain writes; WriteFileAt and WriteAt seek to their own
  // position regardless.
  if ((flags & open_flag::append) && !(flags & open_flag::keep_position)) seek(record->handle, 0, FILE_END);
  // QueryProxySection tests this option later.
  if (names_filter_proxy(path)) record->options |= record_option::filter_proxy;
  *slot = record;
  return ERROR_SUCCESS;
}

// Accepts null. The record is freed even when its handle is borrowed and stays open.
void CloseFileRecord(FileRecord* record) {
  if (record == nullptr) return;
  if (!record->borrowed && record->handle != INVALID_HANDLE_VALUE) CloseHandle(record->handle);
  delete record;
}

std::uint32_t ReadFileAt(FileRecord* record, std::uint64_t position, void* buffer, std::uint32_t count,
                         std::uint32_t* done) {
  if (done != nullptr) *done = 0;
  // Tested before the count, so a null buffer is 87 even for 0 bytes.
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  std::uint64_t moved = 0;
  const auto bytes = static_cast<std::uint8_t*>(buffer);
  // Whether the caller passed an out count is handed on, since it decides the result of a short
  // read.
  const std::uint32_t code = transfer_at(record, position, single_request(count), moved, done != nullptr, false,
                                         [bytes](auto... a) { return read_into(bytes, a...); });
  // The narrowing loses nothing, as no more than the 32-bit count can have moved.
  if (done != nullptr) *done = static_cast<std::uint32_t>(moved);
  return code;
}

std::uint32_t WriteFileAt(FileRecord* record, std::uint64_t position, const void* buffer, std::uint32_t count,
                          std::uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  std::uint64_t moved = 0;
  const auto bytes = static_cast<const std::uint8_t*>(buffer);
  const std::uint32_t code = transfer_at(record, position, single_request(count), moved, done != nullptr, true,
                                         [bytes](auto... a) { return write_from(bytes, a...); });
  if (done != nullptr) *done = static_cast<std::uint32_t>(moved);
  return code;
}

std::uint32_t ReadAt(FileRecord* record, std::uint64_t position, void* buffer, std::uint64_t count,
                     std::uint64_t* done) {
  std::uint64_t moved = 0;
  if (done != nullptr) *done = 0;
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  const auto bytes = static_cast<std::uint8_t*>(buffer);
  // Differs from ReadFileAt in the list of requests, which lets the count pass 32 bits.
  const std::uint32_t code = transfer_at(record, position, detail::request_sizes(count), moved, done != nullptr, false,
                                         [bytes](auto... a) { return read_into(bytes, a...); });
  if (done != nullptr) *done = moved;
  return code;
}

std::uint32_t WriteAt(FileRecord* record, std::uint64_t position, const void* buffer, std::uint64_t count,
                      std::uint64_t* done) {
  std::uint64_t moved = 0;
  if (done != nullptr) *done = 0;
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  const auto bytes = static_cast<const std::uint8_t*>(buffer);
  const std::uint32_t code = transfer_at(record, position, detail::request_sizes(count), moved, done != nullptr, true,
                                         [bytes](auto... a) { return write_from(bytes, a...); });
  if (done != nullptr) *done = moved;
  return code;
}

// Failure is told by the all-ones value, with the reason in the last error: set here for a missing
// handle, otherwise left by GetFileSizeEx.
std::uint64_t GetFileSize64(FileRecord* record) {
  if (record == nullptr || record->handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return ~std::uint64_t{0};
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(record->handle, &size)) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The dispositions are set through the native set-information call, which the layer does not
// export: there is no Win32 fallback for this request.
std::uint32_t DeleteOnClose(FileRecord* record, bool) {
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

proxy_section* QueryProxySection(FileRecord* record) {
  // Every path gives null, so callers must be ready for it.
  if (record == nullptr || record->kind < 2 || record->borrowed || !(record->options & record_option::filter_proxy))
    return nullptr;
  // The proxy answers through the native device-control call, which the layer does not export
  // (and the proxy device does not exist here).
  return nullptr;
}

namespace detail {

std::vector<std::uint32_t> request_sizes(std::uint64_t count) {
  std::vector<std::uint32_t> sizes;
  // Compares with the full 32-bit range, not with kMaxRequest, so the last request may be the
  // larger one: 5 GiB gives 0x80000000 and then 0xC0000000. The subtraction cannot wrap, because
  // the count is above the amount taken.
  while (count > 0xFFFFFFFFull) {
    sizes.push_back(kMaxRequest);
    count -= kMaxRequest;
  }
  if (count > 0) sizes.push_back(static_cast<std::uint32_t>(count));
  return sizes;
}

}  // namespace detail
}  // namespace qel::root
