/*
 * Assembles version resources, string tables and whole PE images as little-endian bytes in memory.
 * The resource builders return finished byte blocks; build_resource_image has resource_section
 * arrange them into one section, then writes the headers and appends that section. Offsets inside
 * the section are computed before a byte of it is written, so the planning and the writing must
 * keep the same order and sizes. Version blocks work the other way round: their length is filled
 * in once their content is known.
 */
#include "platform/testing/pe_image_builder.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>

namespace qel::platform::testing {
namespace {

class writer {
 public:
  std::vector<std::uint8_t> bytes;
  void u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  // Aligns relative to the start of this buffer, so the finished buffer must itself be placed at
  // an aligned offset.
  void pad_to(std::size_t alignment) {
    while (bytes.size() % alignment) bytes.push_back(0);
  }
  void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
  // Overwrites bytes that were written before; it does not grow the buffer.
  void put16_at(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void put32_at(std::size_t at, std::uint32_t v) {
    put16_at(at, static_cast<std::uint16_t>(v));
    put16_at(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
  // Turns each byte into one UTF-16 unit, so it suits ASCII keys only; other texts go through
  // utf16_of.
  void text(const std::string& ascii) {
    for (unsigned char c : ascii) u16(c);
    u16(0);
  }
};

// Code points of UTF-8 text as UTF-16 units.
std::u16string utf16_of(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes and its own payload bits. For E2 82 AC,
    // extra is 2 and the lead gives 2; adding six bits twice gives 0x82 and then 0x20AC.
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += 1 + extra;
    // Code points beyond 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// One version block: header, key, value, children; its length is patched in at the end.
template <typename Value, typename Children>
void block(writer& w, const std::string& key, std::uint16_t value_length, std::uint16_t type, Value&& value,
           Children&& children) {
  // The padding comes before start is taken, so it counts in the parent's length but not in this
  // block's own.
  w.pad_to(4);
  const std::size_t start = w.bytes.size();
  w.u16(0);
  w.u16(value_length);
  w.u16(type);
  w.text(key);
  w.pad_to(4);
  value();
  children();
  // The length covers the header, key, value and all nested blocks, so it is known only after
  // children() returns. It has to fit in 16 bits.
  w.put16_at(start, static_cast<std::uint16_t>(w.bytes.size() - start));
}

std::uint32_t high(const std::array<std::uint16_t, 4>& v) { return static_cast<std::uint32_t>(v[0]) << 16 | v[1]; }
std::uint32_t low(const std::array<std::uint16_t, 4>& v) { return static_cast<std::uint32_t>(v[2]) << 16 | v[3]; }

void fixed_file_info(writer& w, const version_fields& f) {
  w.u32(0xFEEF04BD);
  w.u32(0x00010000);
  w.u32(high(f.file_version));
  w.u32(low(f.file_version));
  w.u32(high(f.product_version));
  w.u32(low(f.product_version));
  w.u32(0x3F);        // flags mask
  w.u32(0);           // flags
  w.u32(0x00040004);  // VOS_NT_WINDOWS32
  w.u32(f.file_type);
  w.u32(0);
  w.u32(0);
  w.u32(0);
}

void string_entry(writer& w, const std::string& key, const std::string& value) {
  const std::u16string units = utf16_of(value);
  // A text value's length counts UTF-16 units with the terminator, not bytes: "abc" gives 4. Type
  // 1 marks text, 0 binary data.
  block(
      w, key, static_cast<std::uint16_t>(units.size() + 1), 1,
      [&] {
        for (char16_t u : units) w.u16(u);
        w.u16(0);
      },
      [] {});
}

// The resource tree, types and names in ascending order (as the loader expects): the root
// directory, a directory per type, one per name, each name with one language (0x0409) whose data
// entry points at the bytes, which follow all directories, each aligned to 8.
std::vector<std::uint8_t> resource_section(std::vector<resource_entry> resources, std::uint32_t rva) {
  // Sorting also brings equal types together, which the removal of duplicates below relies on,
  // since it compares with the last type only.
  std::sort(resources.begin(), resources.end(), [](const resource_entry& a, const resource_entry& b) {
    return std::tie(a.type, a.name) < std::tie(b.type, b.name);
  });
  std::vector<std::uint32_t> types;
  for (const auto& r : resources)
    if (types.empty() || types.back() != r.type) types.push_back(r.type);
  auto directory_size = [](std::size_t entries) { return static_cast<std::uint32_t>(16 + 8 * entries); };
  // Offsets: root, the type directories, the name directories (one per resource), the language
  // directories (one per resource), the data entries, the bytes.
  std::uint32_t at = directory_size(types.size());
  // With a single resource the root takes 16 + 8 = 24 bytes, so its type directory lies at 24, its
  // language directory at 48, its data entry at 72 and its bytes at 88.
  std::vector<std::uint32_t> type_at;
  for (std::uint32_t type : types) {
    type_at.push_back(at);
    at += directory_size(
        std::count_if(resources.begin(), resources.end(), [&](const auto& r) { return r.type == type; }));
  }
  std::vector<std::uint32_t> language_at, data_entry_at, bytes_at;
  for (std::size_t i = 0; i < resources.size(); ++i, at += directory_size(1)) language_at.push_back(at);
  for (std::size_t i = 0; i < resources.size(); ++i, at += 16) data_entry_at.push_back(at);
  for (const auto& r : resources) {
    at = (at + 7) & ~7u;
    bytes_at.push_back(at);
    at += static_cast<std::uint32_t>(r.bytes.size());
  }
  writer w;
  auto directory_header = [&](std::size_t entries) {
    w.zeros(12);
    w.u16(0);
    w.u16(static_cast<std::uint16_t>(entries));
  };
  directory_header(types.size());
  for (std::size_t t = 0; t < types.size(); ++t) {
    w.u32(types[t]);
    // The high bit says that the offset leads to another directory. The language entries below
    // leave it clear because theirs lead to a data entry.
    w.u32(0x80000000u | type_at[t]);
  }
  for (std::uint32_t type : types) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < resources.size(); ++i)
      if (resources[i].type == type) members.push_back(i);
    directory_header(members.size());
    for (std::size_t i : members) {
      w.u32(resources[i].name);
      w.u32(0x80000000u | language_at[i]);
    }
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    directory_header(1);
    w.u32(0x0409);
    w.u32(data_entry_at[i]);
  }
  // Directory offsets count from the start of the section, but a data entry holds an address
  // relative to the image base, so the section must be mapped at rva.
  for (std::size_t i = 0; i < resources.size(); ++i) {
    w.u32(rva + bytes_at[i]);  // data entry: RVA of the bytes, size, code page, reserved
    w.u32(static_cast<std::uint32_t>(resources[i].bytes.size()));
    w.u32(0);
    w.u32(0);
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    // Fills the gap of 0 to 7 bytes left by the alignment to 8. The subtraction cannot go below
    // zero as long as everything above was written with its planned size.
    w.zeros(bytes_at[i] - w.bytes.size());
    w.bytes.insert(w.bytes.end(), resources[i].bytes.begin(), resources[i].bytes.end());
  }
  return w.bytes;
}

}  // namespace

std::vector<std::uint8_t> build_version_resource(const version_fields& f) {
  writer w;
  // The value length 52 is the 13 32-bit numbers that fixed_file_info writes; the two must change
  // together.
  block(
      w, "VS_VERSION_INFO", 52, 0, [&] { fixed_file_info(w, f); },
      [&] {
        block(
            w, "StringFileInfo", 0, 1, [] {},
            [&] {
              block(
                  w, "040904b0", 0, 1, [] {},
                  [&] {
                    for (const auto& [key, value] : f.strings) string_entry(w, key, value);
                  });
            });
        block(
            w, "VarFileInfo", 0, 1, [] {},
            [&] {
              // Written low half first, this gives language 0x0409 and then code page 0x04B0
              // (1200), the same pair that the string table's key "040904b0" names.
              block(
                  w, "Translation", 4, 0, [&] { w.u32(0x04B00409); }, [] {});
            });
      });
  return w.bytes;
}

std::vector<resource_entry> build_string_table(const std::vector<std::pair<std::uint32_t, std::string>>& strings) {
  std::map<std::uint32_t, std::array<std::u16string, 16>> blocks;
  // String 37 goes to block 3 at index 5. A number given twice keeps its last text, and the map
  // yields the blocks in ascending order.
  for (const auto& [number, text] : strings) blocks[number / 16 + 1][number % 16] = utf16_of(text);
  std::vector<resource_entry> entries;
  for (const auto& [block, texts] : blocks) {
    writer w;
    for (const std::u16string& text : texts) {
      // The length counts units without a terminator, and none is written; an unused slot is just
      // a zero length.
      w.u16(static_cast<std::uint16_t>(text.size()));
      for (char16_t unit : text) w.u16(unit);
    }
    entries.push_back({6, block, std::move(w.bytes)});
  }
  return entries;
}

std::vector<std::uint8_t> build_pe_image(std::uint16_t machine, const std::vector<std::uint8_t>& version_resource) {
  std::vector<resource_entry> resources;
  if (!version_resource.empty()) resources.push_back({16, 1, version_resource});
  return build_resource_image(machine, resources);
}

std::vector<std::uint8_t> build_resource_image(std::uint16_t machine, const std::vector<resource_entry>& resources) {
  constexpr std::uint32_t file_alignment = 0x200, section_alignment = 0x1000, rsrc_rva = 0x1000;
  const bool pe32 = machine == 0x14C || machine == 0x1C4;
  // The fixed fields take 96 bytes in PE32 and 112 in PE32+, where the image base and the stack
  // and heap sizes are 64-bit; 16 data directories of 8 bytes add 128 to either.
  const std::uint16_t optional_size = pe32 ? 224 : 240;
  const bool has_rsrc = !resources.empty();
  const auto rsrc = has_rsrc ? resource_section(resources, rsrc_rva) : std::vector<std::uint8_t>();
  // Rounds up to whole alignment units: a section of 0x234 bytes takes 0x400 in the file and
  // 0x1000 in memory, for an image size of 0x2000.
  const auto raw_size =
      static_cast<std::uint32_t>((rsrc.size() + file_alignment - 1) / file_alignment * file_alignment);
  const auto image_size = rsrc_rva + static_cast<std::uint32_t>((rsrc.size() + section_alignment - 1) /
                                                                section_alignment * section_alignment);
  writer w;
  w.u16(0x5A4D);  // "MZ"
  // Brings the position to 0x3C, where the DOS header keeps the offset of the PE header, which
  // then starts at 0x40.
  w.zeros(58);
  w.u32(0x40);    // e_lfanew
  w.u32(0x4550);  // "PE\0\0"
  w.u16(machine);
  w.u16(has_rsrc ? 1 : 0);
  w.u32(0);  // time stamp
  w.u32(0);
  w.u32(0);
  w.u16(optional_size);
  w.u16(pe32 ? 0x0102 : 0x0022);  // executable; 32-bit machine or large-address aware
  const std::size_t optional = w.bytes.size();
  w.u16(pe32 ? 0x10B : 0x20B);
  w.zeros(pe32 ? 26 : 22);  // linker version, code and data sizes, entry, base of code (and data)
  if (pe32)
    w.u32(0x400000);
  else
    w.u64(0x140000000);
  w.u32(section_alignment);
  w.u32(file_alignment);
  w.u16(6);
  w.u16(0);
  w.zeros(4);
  w.u16(6);
  w.u16(0);  // OS, image, subsystem versions
  w.u32(0);  // Win32 version
  w.u32(image_size);
  w.u32(file_alignment);                                                 // size of headers
  w.u32(0);                                                              // checksum
  w.u16(3);                                                              // console subsystem
  w.u16(0x8160);                                                         // DLL characteristics
  for (int i = 0; i < 4; ++i) pe32 ? w.u32(0x100000) : w.u64(0x100000);  // stack and heap
  w.u32(0);
  w.u32(16);  // number of data directories
  for (int i = 0; i < 16; ++i) {
    // Directory 2 is the resource directory; the others stay empty.
    w.u32(i == 2 && has_rsrc ? rsrc_rva : 0);
    w.u32(i == 2 && has_rsrc ? static_cast<std::uint32_t>(rsrc.size()) : 0);
  }
  w.bytes.resize(optional + optional_size, 0);
  if (has_rsrc) {
    const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    w.bytes.insert(w.bytes.end(), name, name + 8);
    // The size in memory is the exact one, while raw_size below is padded for the file. The data
    // starts at file_alignment because the headers take exactly one unit.
    w.u32(static_cast<std::uint32_t>(rsrc.size()));
    w.u32(rsrc_rva);
    w.u32(raw_size);
    w.u32(file_alignment);
    w.zeros(12);
    w.u32(0x40000040);  // initialised data, readable
  }
  // The headers end well below 0x200 (at 368 bytes for PE32+ with a section), so this only pads
  // and cuts nothing off.
  w.bytes.resize(file_alignment, 0);
  w.bytes.insert(w.bytes.end(), rsrc.begin(), rsrc.end());
  w.bytes.resize(file_alignment + raw_size, 0);
  return w.bytes;
}

// Parts after the fourth are ignored. An empty or non-numeric part makes std::stoul throw, and a
// larger number keeps its low 16 bits.
std::array<std::uint16_t, 4> parse_version(const std::string& text) {
  std::array<std::uint16_t, 4> parts{};
  std::istringstream in(text);
  std::string part;
  for (std::size_t i = 0; i < parts.size() && std::getline(in, part, '.'); ++i)
    parts[i] = static_cast<std::uint16_t>(std::stoul(part));
  return parts;
}

}  // namespace qel::platform::testing
