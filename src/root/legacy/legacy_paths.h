// The older layer's path texts: classification by root, joining and trimming, environment and
// UTF-8 helpers. Functions return a Windows error code (0 for success) and never throw.
//
// Separators: both '\' and '/' are read everywhere; the joins write '/', as paths are native
// Linux paths (the layer's file functions still accept '\' and drive prefixes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::root {

// Form flags of a parsed path.
namespace path_form {
inline constexpr std::uint32_t network = 0x1;          // server and share
inline constexpr std::uint32_t rooted = 0x2;           // two leading separators, or a drive with a separator or the end
inline constexpr std::uint32_t component = 0x4;        // a component follows the root
inline constexpr std::uint32_t share = 0x8;            // a share name follows the server
inline constexpr std::uint32_t separators = 0x10;      // separators follow the root
inline constexpr std::uint32_t drive = 0x100;          // drive letter with colon
inline constexpr std::uint32_t win32_prefix = 0x200;   // "\\?\"
inline constexpr std::uint32_t device_prefix = 0x400;  // "\\.\"
inline constexpr std::uint32_t unc_prefix = 0x800;     // "\\?\UNC\" (always with network)
inline constexpr std::uint32_t volume = 0x1000;        // "Volume{...}"
inline constexpr std::uint32_t device = 0x4000;        // "Device" and a device name, optionally under "GlobalRoot"
}  // namespace path_form

struct PathRootInfo {
  std::uint32_t drive_index;  // position of the drive letter in a prefixed form, else 0
  std::uint32_t name_start;   // where the server, volume or device name begins
  std::uint32_t root_length;  // characters from the start to the end of the root
  std::uint32_t reserved1;
  std::uint32_t reserved2;
  std::uint32_t flags;  // path_form
};

// 0; 123 for an empty path, 160 for a missing one (or a missing record).
std::uint32_t ParsePathRoot(const wchar_t* path, PathRootInfo* info);

// Adds a separator when the text is not empty, does not end with one and the name does not
// begin with one; then the name.
void AppendPath(std::wstring& text, std::wstring_view name);
// Cuts the text at its last separator that is followed by something other than separators;
// 259 when nothing was cut.
std::uint32_t RemoveLastPathComponent(std::wstring& text);
// Drops trailing separators; adds one back when the text became empty or is a bare root (a
// drive letter with its colon, or a volume name in braces).
void NormalizeFolderPath(std::wstring& text);

// The variable's value: 87 for a missing name, 203 when not set, 122 when the value grew
// between the two reads, 8 when memory runs out.
std::uint32_t GetEnvVar(const wchar_t* name, std::wstring* value);

// Wide text (one unit per wchar_t; UTF-16 surrogate units are joined when paired) to UTF-8
// in a buffer of `size` bytes, always terminated. An unpaired surrogate is written as a
// 3-byte sequence; a high surrogate as the last unit ends the text with 13; a value beyond
// U+10FFFF is 1113; too small a buffer 122. *written (optional) receives the bytes written
// without the terminator.
std::uint32_t ToUtf8(std::wstring_view text, char* buffer, std::size_t size, std::size_t* written = nullptr);

// vswprintf into a buffer of `size` characters, always terminated (wide strings are "%ls").
// The number of characters written, or all bits set on overflow or error.
std::size_t format_to_buffer(wchar_t* buffer, std::size_t size, const wchar_t* format, ...);

}  // namespace qel::root
