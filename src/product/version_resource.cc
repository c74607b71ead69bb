/*
 * Looks up one version string by walking the raw bytes of a mapped PE image. The path runs from
 * the data directories through the type, name and language levels of the resource tree to the
 * version block, then down its nested records to the string. A step that cannot be read gives an
 * empty optional, which get_version_string turns into an error text or an allowed empty result.
 * The pointer overload takes the image's size from its header and hands over to the span overload.
 * A found text points into the image, so the image must outlive the result.
 */
#include "product/version_resource.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "root/nocase.h"

namespace qel::product {
namespace {

constexpr std::uint32_t kVersionResourceType = 16;
// The two flags are the same bit in different fields: this one belongs to an entry's target, the
// next to its name.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::uint32_t kNamedEntryFlag = 0x80000000u;

// These arrays are static because VersionString keeps a bare pointer and owns nothing.
const char16_t kNoResourceSection[] = u"There is no resource section in module";
const char16_t kEmptyResourceSection[] = u"Resource section is empty";
const char16_t kNotFound[] = u"Unable to determine product identifier from resources!";

// Little-endian reads that never leave the image: a read outside gives nothing.
class image_view {
 public:
  explicit image_view(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* at(std::size_t offset) const { return bytes_.data() + offset; }
  // Compares by subtraction, as offset + count could wrap for a huge offset and then pass the
  // test.
  bool holds(std::size_t offset, std::size_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  std::optional<std::uint32_t> u16(std::size_t offset) const {
    if (!holds(offset, 2)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  std::optional<std::uint32_t> u32(std::size_t offset) const {
    if (!holds(offset, 4)) return std::nullopt;
    // The top byte is widened before its shift: as an int, a byte of 0x80 or more would be moved
    // into the sign bit.
    return static_cast<std::uint32_t>(bytes_[offset] | bytes_[offset + 1] << 8 | bytes_[offset + 2] << 16) |
           static_cast<std::uint32_t>(bytes_[offset + 3]) << 24;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Rounds up to a multiple of 4: 18 becomes 20 and 20 stays. Offsets count from the start of the
// image, not of the version block.
constexpr std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

struct data_directory {
  std::uint32_t count = 0;  // number of data directories
  std::size_t first = 0;    // offset of directory 0
};

// The data directories of the optional header (PE32 or PE32+).
std::optional<data_directory> data_directories(const image_view& image) {
  const auto lfanew = image.u32(0x3C);
  if (!lfanew) return std::nullopt;
  const std::size_t optional = std::size_t{*lfanew} + 24;
  const auto magic = image.u16(optional);
  if (!magic || (*magic != 0x10B && *magic != 0x20B)) return std::nullopt;
  // The count field sits 16 bytes later in PE32+ than in PE32, and the directories follow it
  // directly in both.
  const std::size_t count_at = optional + (*magic == 0x10B ? 92 : 108);
  const auto count = image.u32(count_at);
  if (!count) return std::nullopt;
  return data_directory{*count, count_at + 4};
}

// One entry of a resource directory: the first, or scanning from the last for an id.
struct resource_entry {
  std::uint32_t name = 0;
  std::uint32_t target = 0;
};

// Entries of 8 bytes follow a 16-byte directory header. The index is not compared with the entry
// count here; callers keep it below.
std::optional<resource_entry> directory_entry(const image_view& image, std::size_t directory, std::size_t index) {
  const auto name = image.u32(directory + 16 + index * 8);
  const auto target = image.u32(directory + 20 + index * 8);
  if (!name || !target) return std::nullopt;
  return resource_entry{*name, *target};
}

// Gives 0 when the header lies outside the image, so callers treat an unreadable directory as an
// empty one.
std::size_t entry_count(const image_view& image, std::size_t directory) {
  const auto named = image.u16(directory + 12);
  const auto ids = image.u16(directory + 14);
  return named && ids ? *named + *ids : 0;
}

// Offset (from the image base) of the version block and its size, if the resource has one.
std::optional<std::pair<std::size_t, std::size_t>> version_block(const image_view& image, std::size_t root) {
  std::optional<resource_entry> type;
  // Runs from the last entry to the first and stops at a hit, so of several matching entries the
  // last one is taken.
  for (std::size_t i = entry_count(image, root); i-- > 0 && !type;) {
    auto entry = directory_entry(image, root, i);
    if (entry && (entry->name & kNamedEntryFlag) == 0 && entry->name == kVersionResourceType) type = entry;
  }
  std::optional<resource_entry> step = type;
  // In an image with a single type, the targets read are 0x80000018, 0x80000030 and 0x48: the name
  // directory at 24, the language directory at 48 and the data entry at 72, counted from the root.
  // The first two must carry the subdirectory flag and the last must not.
  for (int level = 0; level < 2 && step; ++level) {  // first name, then its first language
    if ((step->target & kSubdirectoryFlag) == 0) return std::nullopt;
    const std::size_t directory = root + (step->target & ~kSubdirectoryFlag);
    step = entry_count(image, directory) > 0 ? directory_entry(image, directory, 0) : std::nullopt;
  }
  if (!step || (step->target & kSubdirectoryFlag) != 0) return std::nullopt;
  // Unlike the directory offsets, the address in the data entry counts from the image base, so it
  // is returned without adding root.
  const auto data_rva = image.u32(root + step->target);
  const auto data_size = image.u32(root + step->target + 4);
  if (!data_rva || !data_size) return std::nullopt;
  return std::pair<std::size_t, std::size_t>{*data_rva, *data_size};
}

// One record of the version block: {length, value length, type, key, value, children}.
struct version_record {
  std::size_t start = 0;
  std::size_t end = 0;  // start + total length
  std::size_t key = 0;  // offset of the key's first unit
  std::size_t key_units = 0;
  std::size_t value = 0;     // offset of the value (after the key, aligned)
  std::size_t children = 0;  // offset of the first child
};

// The limit must not exceed the image size. A record that passes the check below then lies wholly
// inside the image, which is why the key loop may dereference its reads untested.
std::optional<version_record> read_record(const image_view& image, std::size_t start, std::size_t limit) {
  const auto length = image.u16(start);
  const auto value_length = image.u16(start + 2);
  const auto type = image.u16(start + 4);
  // Three 16-bit fields and an empty key's terminator make 8 bytes, the least a record can have.
  // The minimum also makes the walk over siblings move forward.
  if (!length || !value_length || !type || *length < 8 || start + *length > limit) return std::nullopt;
  version_record record{start, start + *length, start + 6, 0, 0, 0};
  std::size_t key_end = start + 6;
  while (key_end + 2 <= record.end && *image.u16(key_end) != 0) key_end += 2;
  if (key_end + 2 > record.end) return std::nullopt;  // key without its terminator
  record.key_units = (key_end - record.key) / 2;
  record.value = align4(key_end + 2);
  // Text records count characters, others bytes. In the root record, a 15-unit key puts the value
  // at start + 40, and 52 value bytes put the children at start + 92.
  const std::size_t value_bytes = *type == 1 ? std::size_t{*value_length} * 2 : *value_length;
  record.children = align4(record.value + value_bytes);
  return record;
}

// Calls visit(child) for each child of `parent` until it returns true; true when one did.
template <typename Visit>
bool for_each_child(const image_view& image, const version_record& parent, Visit&& visit) {
  for (std::size_t at = parent.children; at < parent.end;) {
    const auto child = read_record(image, at, parent.end);
    if (!child) return false;  // a length below 8 (or past the parent) ends this level
    if (visit(*child)) return true;
    // A child's length leaves out the padding behind it: after a child of 18 bytes the next one
    // starts at 20.
    at = align4(child->end);
  }
  return false;
}

// Keys are read unit by unit: a resource need not be aligned for char16_t.
bool key_equals(const image_view& image, const version_record& record, const wchar_t* name) {
  std::wstring key;
  for (std::size_t i = 0; i < record.key_units; ++i)
    key.push_back(static_cast<wchar_t>(*image.u16(record.key + 2 * i)));
  return nocase::compare(key, name) == 0;
}

// The NUL-terminated value of a string record, or nothing when it is not terminated inside.
std::optional<const char16_t*> string_value(const image_view& image, const version_record& string) {
  // A record that ends with its key has no value and counts as an empty string; this text is
  // static and not part of the image.
  if (string.value >= string.end) return u"";
  // The search for the terminator is bounded by the record's end; the stated value length plays no
  // part.
  for (std::size_t at = string.value; at + 2 <= string.end; at += 2)
    if (*image.u16(at) == 0) return reinterpret_cast<const char16_t*>(image.at(string.value));
  return std::nullopt;
}

// Goes down three levels: StringFileInfo, its tables, their strings. Table keys are not compared,
// so tables of different languages are searched in stored order. The true from a hit passes up
// through the nested calls and ends the whole walk.
std::optional<const char16_t*> find_string(const image_view& image, const version_record& root, const wchar_t* name) {
  std::optional<const char16_t*> found;
  for_each_child(image, root, [&](const version_record& info) {
    if (!key_equals(image, info, L"StringFileInfo")) return false;
    return for_each_child(image, info, [&](const version_record& table) {
      return for_each_child(image, table, [&](const version_record& string) {
        if (!key_equals(image, string, name)) return false;
        found = string_value(image, string);
        // A matching string without a terminator does not end the search; a later one of the same
        // name can still be taken.
        return found.has_value();
      });
    });
  });
  return found;
}

// Used for failures after the resource directory has been found, so allow_missing does not cover a
// missing or empty section.
VersionString missing(bool allow_missing) {
  return allow_missing ? VersionString{true, u""} : VersionString{false, kNotFound};
}

}  // namespace

VersionString get_version_string(std::span<const std::uint8_t> bytes, const wchar_t* name, bool allow_missing) {
  const image_view image(bytes);
  const auto directories = data_directories(image);
  // The resource directory has index 2, so at least three are needed; its 8-byte entry starts 16
  // bytes after the first.
  if (!directories || directories->count < 3) return {false, kNoResourceSection};
  const auto root = image.u32(directories->first + 16);
  const auto size = image.u32(directories->first + 20);
  if (!root || !size) return {false, kNoResourceSection};
  if (*size == 0) return {false, kEmptyResourceSection};
  const auto block = version_block(image, *root);
  if (!block) return missing(allow_missing);
  // The smaller of the block's stated end and the image's end becomes the limit, which gives
  // read_record the bound it relies on.
  const auto version = read_record(image, block->first, std::min(block->first + block->second, image.size()));
  if (!version) return missing(allow_missing);
  const auto found = find_string(image, *version, name);
  return found ? VersionString{true, *found} : missing(allow_missing);
}

VersionString get_version_string(const void* module, const wchar_t* name, bool allow_missing) {
  if (module == nullptr) return {false, kNoResourceSection};
  // The mapped image's extent comes from its own header (SizeOfImage).
  const auto* base = static_cast<const std::uint8_t*>(module);
  // 0x40 bytes are just enough for the 4-byte field at 0x3C, so this read has a value. The module
  // must be a mapped PE image, since the header offset is followed as it stands.
  const image_view headers(std::span<const std::uint8_t>(base, 0x40));
  const std::size_t optional = std::size_t{*headers.u32(0x3C)} + 24;
  std::uint32_t size_of_image = 0;
  // This field has the same offset in PE32 and PE32+, so the magic need not be looked at. The copy
  // works at an unaligned address too.
  std::memcpy(&size_of_image, base + optional + 56, sizeof size_of_image);
  return get_version_string(std::span<const std::uint8_t>(base, size_of_image), name, allow_missing);
}

// Copies unit by unit, so a surrogate pair stays two wide characters. A null text gives an empty
// string.
std::wstring to_wide(const VersionString& value) {
  std::wstring text;
  for (const char16_t* p = value.text; p != nullptr && *p != 0; ++p) text.push_back(static_cast<wchar_t>(*p));
  return text;
}

std::vector<std::uint8_t> map_pe_image(std::span<const std::uint8_t> file) {
  const image_view image(file);
  const auto lfanew = image.u32(0x3C);
  if (!lfanew) return {};
  const std::size_t header = *lfanew;
  const auto sections = image.u16(header + 6);
  const auto optional_size = image.u16(header + 20);
  const auto size_of_image = image.u32(header + 24 + 56);
  const auto size_of_headers = image.u32(header + 24 + 60);
  if (!sections || !optional_size || !size_of_image || !size_of_headers) return {};
  // Zero-filled, so gaps between sections and space behind their raw data read as zero.
  std::vector<std::uint8_t> mapped(*size_of_image, 0);
  std::memcpy(mapped.data(), file.data(), std::min<std::size_t>({*size_of_headers, file.size(), mapped.size()}));
  const std::size_t table = header + 24 + *optional_size;
  for (std::size_t i = 0; i < *sections; ++i) {
    const auto virtual_address = image.u32(table + i * 40 + 12);
    const auto raw_size = image.u32(table + i * 40 + 16);
    const auto raw_offset = image.u32(table + i * 40 + 20);
    // One section whose raw data reaches outside the file makes the whole result empty, not partly
    // mapped.
    if (!virtual_address || !raw_size || !raw_offset || !image.holds(*raw_offset, *raw_size)) return {};
    // An address equal to the image size passes and copies nothing. The check also keeps the
    // subtraction below from wrapping.
    if (*virtual_address > mapped.size()) return {};
    const std::size_t count = std::min<std::size_t>(*raw_size, mapped.size() - *virtual_address);
    std::memcpy(mapped.data() + *virtual_address, file.data() + *raw_offset, count);
  }
  return mapped;
}

}  // namespace qel::product
