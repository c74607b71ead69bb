/*
 * Finds resources in PE images and reads their bytes, reaching the image only through an
 * image_reader, so files, windows of files and memory are walked alike. find_resource first loads
 * the headers and section table into a pe_view, then descends the type, name and language
 * directories to an offset and size within the image. read_file_resource does this on an opened
 * file and, when no resource data is found, looks for an ELF section holding an image and repeats
 * the search inside that window. Offsets taken from the image are checked by the reader on each
 * access, so a truncated image ends in an error code.
 */
#include "platform/system/pe_resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/detail/posix.h"
#include "platform/winerror.h"

namespace qel::platform::detail {
namespace {

// 64 MiB. The size comes from the image itself, and read_file_resource allocates that much.
inline constexpr std::uint32_t kMaxResource = 64u << 20;

// Assembles the value byte by byte, so the host's byte order does not matter: 4D 5A gives 0x5A,
// then 0x5A4D. On a failed read `value` keeps what it had.
template <typename T>
bool read_le(const image_reader& image, std::uint64_t offset, T& value) {
  std::uint8_t bytes[sizeof(T)];
  if (!image(offset, bytes, sizeof bytes)) return false;
  value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
  return true;
}

struct section {
  std::uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

class pe_view {
 public:
  // Keeps a reference, so the reader must outlive the view. load() must succeed before resource()
  // is called.
  explicit pe_view(const image_reader& image) : image_(image) {}

  // Headers, the resource directory and the section table; 1812 when any is missing.
  DWORD load() {
    std::uint16_t mz = 0, sections = 0, optional_size = 0, magic = 0;
    std::uint32_t pe_offset = 0, signature = 0, directories = 0;
    if (!read_le(image_, 0, mz) || mz != 0x5A4D || !read_le(image_, 0x3C, pe_offset))
      return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!read_le(image_, pe_offset, signature) || signature != 0x4550) return ERROR_RESOURCE_DATA_NOT_FOUND;
    // Computed in 64 bits, so a huge header offset cannot wrap round to a small one.
    const std::uint64_t file_header = pe_offset + 4ull, optional = file_header + 20;
    if (!read_le(image_, file_header + 2, sections) || !read_le(image_, file_header + 16, optional_size) ||
        !read_le(image_, optional, magic) || (magic != 0x10B && magic != 0x20B))
      return ERROR_RESOURCE_DATA_NOT_FOUND;
    // The optional header is longer in the 64-bit format. For magic 0x20B and a PE offset of 0x80,
    // `optional` is 0x98, the directory count is at 0x104 and the resource entry at 0x118.
    const std::uint64_t count_at = optional + (magic == 0x10B ? 92 : 108);
    // The resource directory is the third entry, index 2, so a count below 3 means it is absent.
    if (!read_le(image_, count_at, directories) || directories < 3) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!read_le(image_, count_at + 4 + 2 * 8, rsrc_rva_) || rsrc_rva_ == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
    // The section table follows the optional header, whose length the file header states; it is
    // not a fixed distance.
    const std::uint64_t table = optional + optional_size;
    for (std::uint16_t i = 0; i < sections; ++i) {
      section s{};
      const std::uint64_t at = table + 40ull * i;
      if (!read_le(image_, at + 8, s.virtual_size) || !read_le(image_, at + 12, s.virtual_address) ||
          !read_le(image_, at + 16, s.raw_size) || !read_le(image_, at + 20, s.raw_offset))
        return ERROR_RESOURCE_DATA_NOT_FOUND;
      sections_.push_back(s);
    }
    return to_offset(rsrc_rva_, rsrc_offset_) ? ERROR_SUCCESS : ERROR_RESOURCE_DATA_NOT_FOUND;
  }

  // Turns an address in the loaded image into an offset in the stored one. A section at address
  // 0x3000 stored at 0x1200 maps 0x3010 to 0x1210.
  bool to_offset(std::uint32_t rva, std::uint64_t& offset) const {
    for (const auto& s : sections_) {
      const std::uint32_t extent = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
      // The first comparison keeps the unsigned subtraction from wrapping.
      if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
        offset = static_cast<std::uint64_t>(s.raw_offset) + (rva - s.virtual_address);
        return true;
      }
    }
    return false;
  }

  // The entry of a resource directory: the id wanted, or the first entry when `any`. Returns
  // its OffsetToData, or nothing.
  bool entry(std::uint32_t directory, bool any, std::uint32_t id, std::uint32_t& target) const {
    std::uint16_t named = 0, ids = 0;
    const std::uint64_t at = rsrc_offset_ + directory;
    if (!read_le(image_, at + 12, named) || !read_le(image_, at + 14, ids)) return false;
    // Named and numbered entries form one array, so both counts are walked. `target` is
    // overwritten at each step and means something only when true is returned.
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(named) + ids; ++i) {
      std::uint32_t name = 0;
      if (!read_le(image_, at + 16 + 8ull * i, name) || !read_le(image_, at + 20 + 8ull * i, target)) return false;
      // The top bit marks an entry named by a string, which never matches an id but does count as
      // the first entry.
      if (any || (!(name & 0x80000000u) && name == id)) return true;
    }
    return false;
  }

  // Descends three levels: type, name, language. In the first two the top bit of the target must
  // be set, as it marks a further directory; at the last it must be clear, as the target is then a
  // data entry.
  DWORD resource(std::uint32_t type, std::optional<std::uint32_t> name, std::uint64_t& offset,
                 std::uint32_t& size) const {
    std::uint32_t names = 0, languages = 0, data = 0, rva = 0;
    if (!entry(0, false, type, names) || !(names & 0x80000000u)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!entry(names & 0x7FFFFFFFu, !name, name.value_or(0), languages) || !(languages & 0x80000000u))
      return ERROR_RESOURCE_NAME_NOT_FOUND;
    if (!entry(languages & 0x7FFFFFFFu, true, 0, data) || (data & 0x80000000u)) return ERROR_RESOURCE_NAME_NOT_FOUND;
    // Directory offsets count from the start of the resource section, but the data entry holds an
    // image address, hence to_offset here.
    if (!read_le(image_, rsrc_offset_ + data, rva) || !read_le(image_, rsrc_offset_ + data + 4, size) || size == 0 ||
        size > kMaxResource || !to_offset(rva, offset))
      return ERROR_RESOURCE_DATA_NOT_FOUND;
    return ERROR_SUCCESS;
  }

 private:
  const image_reader& image_;
  std::vector<section> sections_;
  std::uint32_t rsrc_rva_ = 0;
  std::uint64_t rsrc_offset_ = 0;
};

}  // namespace

DWORD find_resource(const image_reader& image, std::uint32_t type, std::optional<std::uint32_t> name,
                    std::uint64_t& offset, std::uint32_t& size) {
  pe_view view(image);
  if (DWORD error = view.load()) return error;
  return view.resource(type, name, offset, size);
}

DWORD find_version_resource(const image_reader& image, std::uint64_t& offset, std::uint32_t& size) {
  return find_resource(image, kRtVersion, std::nullopt, offset, size);
}

namespace {

// A block of a file. The walkers read a few bytes at a time (headers, tables, names), mostly
// close together: one read of a block serves many of them.
struct file_block {
  static constexpr std::size_t capacity = 4096;
  std::uint64_t start = 0;
  std::size_t length = 0;  // what was read from `start` (less at the end of the file)
  char bytes[capacity];
  // An empty block covers nothing for sizes above zero; file_reader answers size 0 before it asks.
  bool covers(std::uint64_t at, std::size_t size) const { return at >= start && at + size <= start + length; }
};

// The last two blocks read: an ELF walk takes turns between the section headers and their names.
struct file_blocks {
  file_block kept[2];
  std::size_t last = 0;  // the block used last
};

// Up to `size` bytes at `at` into `out`: how many there were before the end of the file or the
// first error.
std::size_t read_up_to(int fd, std::uint64_t at, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's file position alone and may return less than asked, so the
    // loop continues from `got`.
    const ssize_t n = retry_eintr([&] { return ::pread(fd, out + got, size - got, static_cast<off_t>(at + got)); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

// The blocks are shared by copies of the returned function and have no lock, so a reader and its
// copies belong to one thread at a time. The descriptor is not owned and must stay open while they
// are in use.
image_reader file_reader(int fd, std::uint64_t base, std::uint64_t limit) {
  auto blocks = std::make_shared<file_blocks>();
  return [fd, base, limit, blocks](std::uint64_t offset, void* out, std::size_t size) {
    // Written as a subtraction because offset + size could overflow when the limit is UINT64_MAX.
    if (offset > limit || size > limit - offset) return false;
    if (size == 0) return true;
    const std::uint64_t at = base + offset;
    // Too large for a block: read straight into the caller's buffer, leaving the kept blocks
    // alone.
    if (size > file_block::capacity) return read_up_to(fd, at, static_cast<char*>(out), size) == size;
    if (!blocks->kept[blocks->last].covers(at, size)) {
      // Switches to the other block. If that does not cover the range either, it is the one
      // refilled, so the block used last survives.
      blocks->last ^= 1;
      file_block& b = blocks->kept[blocks->last];
      if (!b.covers(at, size)) {
        b.start = at - at % file_block::capacity;
        // For 8 bytes at 4094 the aligned block 0 to 4095 is too short, so the block starts at
        // 4094 instead.
        if (at + size > b.start + file_block::capacity) b.start = at;  // across a block edge
        b.length = read_up_to(fd, b.start, b.bytes, file_block::capacity);
        if (!b.covers(at, size)) return false;
      }
    }
    const file_block& b = blocks->kept[blocks->last];
    std::memcpy(out, b.bytes + (at - b.start), size);
    return true;
  };
}

// The span is captured, not its bytes: the memory must outlive the reader.
image_reader memory_reader(std::span<const std::uint8_t> bytes) {
  return [bytes](std::uint64_t offset, void* out, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  };
}

DWORD read_file_resource(const std::string& native_path, std::uint32_t type, std::optional<std::uint32_t> name,
                         std::vector<std::uint8_t>& resource) {
  const int fd = retry_eintr([&] { return ::open(native_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return win32_error_from_errno(errno);
  std::uint64_t base = 0, limit = UINT64_MAX, offset = 0;
  std::uint32_t size = 0;
  image_reader image = file_reader(fd, base, limit);
  DWORD error = find_resource(image, type, name, offset, size);
  // Only 1812 leads to the ELF attempt. A PE file that merely lacks the type or name keeps its own
  // error.
  if (error == ERROR_RESOURCE_DATA_NOT_FOUND && find_elf_section(image, kVersionImageSection, base, limit) == 0) {
    image = file_reader(fd, base, limit);
    error = find_resource(image, type, name, offset, size);
  }
  if (error == ERROR_SUCCESS) {
    resource.resize(size);
    if (!image(offset, resource.data(), size)) error = ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  ::close(fd);
  return error;
}

DWORD find_elf_section(const image_reader& file, const char* name, std::uint64_t& offset, std::uint64_t& size) {
  std::uint8_t ident[6] = {};
  // 64-bit little-endian ELF only: the layer runs on x86-64 and arm64.
  if (!file(0, ident, sizeof ident) ||
      std::memcmp(ident,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      ident[4] != 2 || ident[5] != 1)
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  std::uint64_t table = 0, strings_offset = 0;
  std::uint16_t entry_size = 0, count = 0, strings_index = 0;
  // Requiring strings_index < count also rejects an empty section table.
  if (!read_le(file, 0x28, table) || !read_le(file, 0x3A, entry_size) || !read_le(file, 0x3C, count) ||
      !read_le(file, 0x3E, strings_index) || entry_size < 64 || strings_index >= count ||
      !read_le(file, table + static_cast<std::uint64_t>(strings_index) * entry_size + 0x18, strings_offset))
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  // The terminator is compared too, so a longer section name that merely starts with `name` does
  // not match.
  const std::size_t wanted = std::strlen(name) + 1;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t header = table + static_cast<std::uint64_t>(i) * entry_size;
    std::uint32_t name_offset = 0;
    std::string found(wanted, '\0');
    // A shorter name at the very end of the file cannot supply `wanted` bytes; it could not match
    // anyway, so the walk goes on.
    if (!read_le(file, header, name_offset) || !file(strings_offset + name_offset, found.data(), wanted)) continue;
    if (std::memcmp(found.data(), name, wanted) != 0) continue;
    if (!read_le(file, header + 0x18, offset) || !read_le(file, header + 0x20, size)) break;
    return ERROR_SUCCESS;
  }
  return ERROR_RESOURCE_DATA_NOT_FOUND;
}

}  // namespace qel::platform::detail
