/*
 * Reads the version resource of a PE file, or of the image embedded in an ELF file, and looks up
 * values in it. Callers ask for the size, fetch the data into a buffer of that size and then query
 * the buffer. The first two steps each read the file anew through the same helper, which checks
 * the block's length. Queries need no file: they walk the nested blocks in the buffer and write
 * converted texts into the spare room behind them.
 */
#include "platform/winver.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/system/pe_resources.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

// Bounds of the embedded image's section, defined by the linker when an executable carries it.
extern "C" {
// Weak, so an executable without the section still links and both symbols are then null.
extern const std::uint8_t __start_qel_version_image[] __attribute__((weak));
extern const std::uint8_t __stop_qel_version_image[] __attribute__((weak));
}

namespace qel::platform {
namespace {

// The version resource of a PE file, or of the image embedded in an ELF file.
DWORD read_version_resource(LPCWSTR path, std::vector<std::uint8_t>& resource) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string native = detail::native_path(path);
  // Comes before the file is touched, so a test can make both the size call and the read fail
  // under this one name.
  if (auto error = detail::injected_failure("GetFileVersionInfoW", native)) return *error;
  if (DWORD error = detail::read_file_resource(native, detail::kRtVersion, std::nullopt, resource)) return error;
  // The block's own length must lie within the resource: VerQueryValueW trusts it.
  const std::size_t block_length = resource.size() >= 2 ? (resource[0] | resource[1] << 8) : 0;
  // Six bytes are the three header words. The block may be shorter than the resource, but not
  // longer.
  return block_length >= 6 && block_length <= resource.size() ? ERROR_SUCCESS : ERROR_RESOURCE_DATA_NOT_FOUND;
}

// Rounds up to a multiple of 4, as values and child blocks are aligned: 38 becomes 40, and 40
// stays.
std::size_t round4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The buffer: the resource, then room for a wide copy of each text at twice its offset.
std::size_t buffer_size(std::size_t resource) { return round4(resource) * 3 + 16; }

// Reads a little-endian word bytewise, so alignment doesn't matter. The caller must know that both
// bytes are in range.
std::uint16_t word_at(const std::uint8_t* raw, std::size_t at) {
  return static_cast<std::uint16_t>(raw[at] | raw[at + 1] << 8);
}

// One node of the tree. Offsets count from the start of the resource, not of the block, and the
// children lie between children_at and end.
struct version_block {
  std::size_t start = 0, end = 0, value_at = 0, children_at = 0;
  std::uint16_t value_length = 0, type = 0;
  std::u16string key;
};

// Fails if the block doesn't fit below limit; b may then be half filled. A root with the key
// VS_VERSION_INFO has 6 + 30 bytes and a terminator, so its value starts at round4(38) = 40, and
// after a 52-byte value its children start at 92.
bool parse_block(const std::uint8_t* raw, std::size_t limit, std::size_t start, version_block& b) {
  if (start + 6 > limit) return false;
  b.start = start;
  b.end = start + word_at(raw, start);
  b.value_length = word_at(raw, start + 2);
  b.type = word_at(raw, start + 4);
  if (b.end > limit || b.end < start + 6) return false;
  b.key.clear();
  std::size_t at = start + 6;
  for (; at + 2 <= b.end && word_at(raw, at) != 0; at += 2) b.key.push_back(static_cast<char16_t>(word_at(raw, at)));
  b.value_at = round4(at + 2);
  // Type 1 marks text, whose length counts 16-bit units; other values count bytes.
  const std::size_t value_bytes = b.type == 1 ? b.value_length * 2u : b.value_length;
  b.children_at = round4(b.value_at + value_bytes);
  return b.value_at + value_bytes <= b.end;
}

// Ignores case. The key is converted first, so a surrogate pair compares as one wchar_t.
bool same_key(const std::u16string& key, std::wstring_view wanted) {
  const std::wstring wide = unicode::utf16_to_wide(key);
  if (wide.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wide.size(); ++i)
    if (std::towlower(static_cast<wint_t>(wide[i])) != std::towlower(static_cast<wint_t>(wanted[i]))) return false;
  return true;
}

bool find_child(const std::uint8_t* raw, const version_block& parent, std::wstring_view key, version_block& found) {
  // A block's length leaves out the padding behind it, so the next sibling starts at the rounded
  // end.
  for (std::size_t at = parent.children_at; at < parent.end; at = round4(found.end)) {
    if (!parse_block(raw, parent.end, at, found)) return false;
    if (same_key(found.key, key)) return true;
    if (found.end == at) return false;
  }
  return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle) *handle = 0;
  std::vector<std::uint8_t> resource;
  // Records the error, then returns 0 as the size.
  if (DWORD error = read_version_resource(path, resource)) return detail::fail_with(error), 0;
  return static_cast<DWORD>(buffer_size(resource.size()));
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  if (data == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  std::vector<std::uint8_t> resource;
  if (DWORD error = read_version_resource(path, resource)) return detail::fail_with(error);
  // The buffer must also hold the room for text copies: a resource of 100 bytes needs 316.
  if (size < buffer_size(resource.size())) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  std::memset(data, 0, size);
  std::memcpy(data, resource.data(), resource.size());
  return TRUE;
}

// No size is passed in, so the block's own first word is the bound for all the parsing. The buffer
// must be writable despite the const, because text copies go into it.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length) {
  if (block == nullptr || sub_block == nullptr || buffer == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto* raw = static_cast<std::uint8_t*>(const_cast<void*>(block));
  version_block current;
  if (!parse_block(raw, word_at(raw, 0), 0, current)) return detail::fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
  const std::size_t raw_size = current.end;
  std::wstring_view rest(sub_block);
  while (!rest.empty()) {
    const auto end = rest.find(L'\\');
    const std::wstring_view key = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    // Empty parts are skipped, so a lone backslash selects the root block.
    if (key.empty()) continue;
    version_block child;
    if (!find_child(raw, current, key, child)) return detail::fail_with(ERROR_RESOURCE_TYPE_NOT_FOUND);
    current = child;
  }
  // Binary values and the root's value are returned in place, with the length in value_length's
  // own unit.
  if (current.type != 1 || current.start == 0) {
    *buffer = raw + current.value_at;
    if (length) *length = current.value_length;
    return TRUE;
  }
  // Texts are UTF-16 in the resource; the caller gets a wchar_t copy in the spare room, at
  // twice the text's own offset so that no two copies overlap.
  std::u16string units;
  for (std::size_t i = 0; i < current.value_length; ++i) {
    const auto unit = static_cast<char16_t>(word_at(raw, current.value_at + 2 * i));
    if (unit == 0) break;
    units.push_back(unit);
  }
  const std::wstring text = unicode::utf16_to_wide(units);
  // A 2-byte unit becomes at most one 4-byte wchar_t, hence the doubled offset. In a block of 100
  // bytes, a text at 40 is copied to 100 + 80 = 180.
  auto* copy = reinterpret_cast<wchar_t*>(raw + round4(raw_size) + 2 * current.value_at);
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  *buffer = copy;
  // Counts characters with the terminating zero, not bytes.
  if (length) *length = static_cast<UINT>(text.size() + 1);
  return TRUE;
}

std::span<const std::uint8_t> embedded_version_image() {
  if (__start_qel_version_image == nullptr || __stop_qel_version_image == nullptr) return {};
  return {__start_qel_version_image, static_cast<std::size_t>(__stop_qel_version_image - __start_qel_version_image)};
}

// The result points into the caller's image and lives no longer than it. On failure it is empty
// and the last error is set.
std::span<const std::uint8_t> version_resource_of_image(std::span<const std::uint8_t> image) {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  if (DWORD error = detail::find_version_resource(detail::memory_reader(image), offset, size))
    return detail::fail_with(error), std::span<const std::uint8_t>();
  return image.subspan(offset, size);
}

}  // namespace qel::platform
