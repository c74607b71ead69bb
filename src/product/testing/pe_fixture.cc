/*
 * Builds version blocks and PE images byte by byte for tests. serialize turns a tree of
 * version_node records into bytes; mapped_image puts such bytes behind a three-level resource
 * directory and PE headers, with offsets equal to RVAs; file_image repacks that result into file
 * layout. Bytes are gathered in a writer, which appends at the end and patches earlier fields once
 * their values are known. Patching needs the target bytes to exist already, so buffers are sized
 * before headers are filled in.
 */
#include "product/testing/pe_fixture.h"

#include <algorithm>
#include <cstring>

namespace qel::product::testing {
namespace {

// Little-endian output buffer. Values are cut to the field's width without a check, so
// u16(0x12345) appends 45 23.
struct writer {
  std::vector<std::uint8_t> bytes;
  void u16(std::uint32_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void pad4() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  // Overwrites two bytes in place. The vector is indexed without a check, so at + 2 must not
  // exceed the current size.
  void put16(std::size_t at, std::uint32_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  }
};

std::vector<std::uint8_t> utf16_bytes(const std::u16string& text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The start is taken after padding, so the padding in front of a record counts towards its parent,
// not towards its own length. The end stays unpadded: key "A" with value "xy" gives 6 bytes of
// fields, 4 of key, 2 of padding and 6 of value, a length of 18.
void write_node(writer& w, const version_node& node) {
  w.pad4();
  const std::size_t start = w.bytes.size();
  w.u16(0);
  w.u16(node.value_length);
  w.u16(node.type);
  for (std::uint8_t b : utf16_bytes(node.key)) w.bytes.push_back(b);
  w.pad4();
  w.bytes.insert(w.bytes.end(), node.value.begin(), node.value.end());
  for (const version_node& child : node.children) write_node(w, child);
  // The length is known only once the children are written, hence the patch. An override changes
  // this field alone; the record's bytes and its parents' computed lengths stay as they are.
  w.put16(start, node.length_override != 0 ? node.length_override : w.bytes.size() - start);
}

// Root, name and language directories (one entry each below the root), data entries, data.
std::vector<std::uint8_t> resource_section(const std::vector<resource_type>& types, std::uint32_t rva) {
  writer w;
  const std::size_t n = types.size();
  const std::size_t root_size = 16 + 8 * n, sub_size = 24, data_entry_size = 16;
  // With one type the name directory starts at 24, the language directory at 48, the data entry at
  // 72 and the data at 88.
  std::size_t data_at = root_size + n * (2 * sub_size + data_entry_size);
  w.bytes.resize(data_at, 0);
  w.put16(12, 0);
  // Named entries are counted among the identifier entries too; the flag in the entry's name field
  // tells them apart.
  w.put16(14, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t name_dir = root_size + i * (2 * sub_size + data_entry_size);
    const std::size_t lang_dir = name_dir + sub_size, entry = lang_dir + sub_size;
    w.put32(16 + 8 * i, types[i].id | (types[i].named ? 0x80000000u : 0));
    // Directory offsets count from the start of the section, and the high bit says that they lead
    // to another directory. The data entry below holds an RVA instead.
    w.put32(20 + 8 * i, 0x80000000u | static_cast<std::uint32_t>(name_dir));
    w.put16(name_dir + 14, 1);
    w.put32(name_dir + 16, 1);
    w.put32(name_dir + 20, 0x80000000u | static_cast<std::uint32_t>(lang_dir));
    w.put16(lang_dir + 14, 1);
    w.put32(lang_dir + 16, 0x0409);
    w.put32(lang_dir + 20, static_cast<std::uint32_t>(entry));
    w.bytes.resize(data_at, 0);
    w.bytes.insert(w.bytes.end(), types[i].data.begin(), types[i].data.end());
    w.pad4();
    w.put32(entry, rva + static_cast<std::uint32_t>(data_at));
    w.put32(entry + 4, static_cast<std::uint32_t>(types[i].data.size()));
    data_at = w.bytes.size();
  }
  if (n == 0) w.bytes.resize(16, 0);
  return w.bytes;
}

constexpr std::size_t kHeader = 0x40;  // e_lfanew

// 4 bytes of signature and 20 of file header come before the optional header.
std::size_t optional_header() { return kHeader + 24; }

}  // namespace

version_node string_node(const std::u16string& key, const std::u16string& value) {
  // The length counts UTF-16 units with the terminator: "xy" gives 3, for 6 value bytes.
  return {key, 1, utf16_bytes(value), static_cast<std::uint16_t>(value.size() + 1), {}, 0};
}

version_node version_info(std::vector<version_node> children) {
  std::vector<std::uint8_t> fixed(52, 0);
  const std::uint32_t signature = 0xFEEF04BD;
  std::memcpy(fixed.data(), &signature, 4);
  return {u"VS_VERSION_INFO", 0, fixed, 52, std::move(children), 0};
}

version_node string_file_info(std::vector<std::vector<version_node>> tables) {
  version_node info{u"StringFileInfo", 1, {}, 0, {}, 0};
  for (auto& strings : tables) info.children.push_back({u"040904b0", 1, {}, 0, std::move(strings), 0});
  return info;
}

std::vector<std::uint8_t> serialize(const version_node& node) {
  writer w;
  write_node(w, node);
  return w.bytes;
}

std::vector<std::uint8_t> mapped_image(const std::vector<resource_type>& types, const image_options& options) {
  const auto rsrc = resource_section(types, options.resource_rva);
  // The section is rounded up to whole 4096-byte pages: the 16 bytes of an empty root directory
  // give an image of 0x2000 bytes at the default RVA.
  const std::uint32_t image_size = options.resource_rva + ((static_cast<std::uint32_t>(rsrc.size()) + 0xFFF) & ~0xFFFu);
  writer w;
  // Creates the zeroed header area that the put calls below write into, so the RVA must leave room
  // for the headers.
  w.bytes.resize(options.resource_rva, 0);
  w.put16(0, 0x5A4D);
  w.put32(0x3C, kHeader);
  w.put32(kHeader, 0x4550);
  w.put16(kHeader + 4, options.pe32 ? 0x14C : 0x8664);
  w.put16(kHeader + 6, 1);
  const std::uint32_t optional_size = (options.pe32 ? 96 : 112) + 8 * options.data_directories;
  w.put16(kHeader + 20, optional_size);
  const std::size_t opt = optional_header();
  w.put16(opt, options.pe32 ? 0x10B : 0x20B);
  w.put32(opt + 56, image_size);
  w.put32(opt + 60, 0x200);
  const std::size_t dirs = opt + (options.pe32 ? 96 : 112);
  w.put32(dirs - 4, options.data_directories);
  // The resource directory is the third one. With two directories, dirs + 16 is already the start
  // of the section header, so nothing may be written there.
  if (options.data_directories >= 3) {
    w.put32(dirs + 16, options.resource_rva);
    w.put32(dirs + 20, options.empty_resource_directory ? 0 : static_cast<std::uint32_t>(rsrc.size()));
  }
  const std::size_t section = opt + optional_size;
  std::memcpy(w.bytes.data() + section, ".rsrc", 5);
  w.put32(section + 8, static_cast<std::uint32_t>(rsrc.size()));
  w.put32(section + 12, options.resource_rva);
  w.put32(section + 16, static_cast<std::uint32_t>(rsrc.size()));
  w.put32(section + 20, options.resource_rva);
  w.bytes.insert(w.bytes.end(), rsrc.begin(), rsrc.end());
  w.bytes.resize(image_size, 0);
  return w.bytes;
}

std::vector<std::uint8_t> file_image(const std::vector<std::uint8_t>& mapped, std::uint32_t resource_rva) {
  // Headers in the first 0x200 bytes, the section's raw data right after them.
  std::vector<std::uint8_t> file(0x200 + (mapped.size() - resource_rva));
  std::copy_n(mapped.begin(), 0x200, file.begin());
  std::copy(mapped.begin() + resource_rva, mapped.end(), file.begin() + 0x200);
  const std::size_t opt = optional_header();
  // Read back from the headers, since it depends on the PE32 choice and the directory count, which
  // are not passed in.
  const std::uint32_t optional_size = file[kHeader + 20] | file[kHeader + 21] << 8;
  const std::size_t section = opt + optional_size;
  const std::uint32_t raw_offset = 0x200;
  // Just the raw offset changes. The virtual address stays, so the section can be moved back to
  // its mapped place.
  std::memcpy(file.data() + section + 20, &raw_offset, 4);
  return file;
}

}  // namespace qel::product::testing
