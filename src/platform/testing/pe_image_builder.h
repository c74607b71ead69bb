// Builds minimal PE images whose resource section holds a version resource and string tables:
// the image that our own executables and modules carry (generated at build time) and the PE
// fixtures of the tests. Self-contained (no other part of the layer), so that the build-time
// generator can use it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::platform::testing {

struct version_fields {
  std::array<std::uint16_t, 4> file_version{};  // major, minor, build, revision
  std::array<std::uint16_t, 4> product_version{};
  std::uint32_t file_type = 1;  // VFT_APP
  // Key and value texts (UTF-8) of the string table "040904b0".
  std::vector<std::pair<std::string, std::string>> strings;
};

// A VS_VERSIONINFO block: fixed file information, the string table and the translation
// 0x0409/1200.
std::vector<std::uint8_t> build_version_resource(const version_fields& fields);

// One resource of an image: its type (RT_STRING 6, RT_VERSION 16, ...), its number and bytes.
struct resource_entry {
  std::uint32_t type = 0;
  std::uint32_t name = 0;
  std::vector<std::uint8_t> bytes;
};

// The RT_STRING blocks of a string table: string n lies in block n / 16 + 1 at index n % 16, as
// a 16-bit length and its UTF-16 units (texts in UTF-8); absent strings have length 0.
std::vector<resource_entry> build_string_table(const std::vector<std::pair<std::uint32_t, std::string>>& strings);

// A PE32+ image (PE32 for the 32-bit machines 0x14C and 0x1C4) for `machine` with one ".rsrc"
// section holding the resources (language 0x0409 each); no section at all without resources.
std::vector<std::uint8_t> build_resource_image(std::uint16_t machine, const std::vector<resource_entry>& resources);
// An image with `version_resource` as RT_VERSION #1 (no resources when it is empty).
std::vector<std::uint8_t> build_pe_image(std::uint16_t machine, const std::vector<std::uint8_t>& version_resource);

// "1.2.3" or "1.2.3.4" as four numbers (missing parts 0).
std::array<std::uint16_t, 4> parse_version(const std::string& text);

}  // namespace qel::platform::testing
