// Test fixtures: version blocks and PE images laid out as the loader maps them (RVA = offset),
// with control over every length, so that tests can build nested, misaligned and broken
// resources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::product::testing {

// One record of a version block. `value` holds the value's bytes; `value_length` is written as
// given (characters for text records, type 1; bytes otherwise). `length_override` replaces the
// computed total length when non-zero.
struct version_node {
  std::u16string key;
  std::uint16_t type = 1;
  std::vector<std::uint8_t> value;
  std::uint16_t value_length = 0;
  std::vector<version_node> children;
  std::uint16_t length_override = 0;
};

// A string record: key and NUL-terminated UTF-16 value.
version_node string_node(const std::u16string& key, const std::u16string& value);
// The version block: "VS_VERSION_INFO" with a 52-byte fixed part and the given children.
version_node version_info(std::vector<version_node> children);
// "StringFileInfo" with one table per entry of `tables`.
version_node string_file_info(std::vector<std::vector<version_node>> tables);

std::vector<std::uint8_t> serialize(const version_node& node);

struct resource_type {
  std::uint32_t id = 16;  // the type identifier; named entries are written with the name flag
  bool named = false;
  std::vector<std::uint8_t> data;
};

struct image_options {
  bool pe32 = false;
  std::uint32_t data_directories = 16;
  bool empty_resource_directory = false;  // data directory 2 with size 0
  std::uint32_t resource_rva = 0x1000;
};

// A mapped PE image whose resource section holds the given types (root entries in order, each
// with one name and one language level). No types: a root directory without entries.
std::vector<std::uint8_t> mapped_image(const std::vector<resource_type>& types, const image_options& options = {});

// The same image in file layout (sections at file offsets other than their RVAs).
std::vector<std::uint8_t> file_image(const std::vector<std::uint8_t>& mapped, std::uint32_t resource_rva = 0x1000);

}  // namespace qel::product::testing
