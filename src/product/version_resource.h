// Reading one text of a module's version resource straight from its PE image in memory, without
// the version-information functions, so that it works for any module mapped in the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::product {

// ok: `text` points at the NUL-terminated UTF-16 value inside the image (or at an empty static
// text). Not ok: `text` is a static error text. UTF-16 because that is what the image holds
// (the wide text of this system is 32-bit).
struct VersionString {
  bool ok = false;
  const char16_t* text = u"";
};

// The value named `name` (compared case-insensitively) in the StringFileInfo tables of the
// version resource of the module mapped at `module` (RVAs are offsets from it). Not found: ok
// with "" when allow_missing, else not ok with "Unable to determine product identifier from
// resources!". No resource data directory: "There is no resource section in module"; an
// empty one: "Resource section is empty".
VersionString get_version_string(const void* module, const wchar_t* name, bool allow_missing);
// The same over an image of known extent; nothing outside `image` is read.
VersionString get_version_string(std::span<const std::uint8_t> image, const wchar_t* name, bool allow_missing);

// The text of a result as wide text.
std::wstring to_wide(const VersionString& value);

// A PE file's bytes laid out as the loader maps them: headers, then each section's raw data
// at its virtual address. Empty when the bytes are no PE image.
std::vector<std::uint8_t> map_pe_image(std::span<const std::uint8_t> file);

}  // namespace qel::product
