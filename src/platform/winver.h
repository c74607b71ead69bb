// Version resources. A PE file's resource section is walked for RT_VERSION (the first name and
// the first language). Linux executables have no resources: ours carry a minimal PE image in
// the ELF section "qel_version_image" (generated at build time from the project's version and
// product identity), which the same walker reads; other ELF files and anything else give 1812.
#pragma once

#include <cstdint>
#include <span>

#include "platform/windef.h"

namespace qel::platform {

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

// The buffer size GetFileVersionInfoW needs (the resource plus room for the wide copies of its
// texts); 0 with the open's error, 1812 (no resource section), 1813 (no version resource).
DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
// Copies the version resource into `data` (at least the size above, else 122).
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
// "\" gives the VS_FIXEDFILEINFO; "\VarFileInfo\Translation" the language and code-page
// pairs; "\StringFileInfo\<lang><cp>\<key>" a NUL-terminated wide text (converted from UTF-16
// into the buffer's spare room; *length counts its characters with the terminator). Keys
// compare case-insensitively. FALSE with 1813 when the block is missing.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length);

// Layer extension: the PE image embedded in the running executable (empty when the executable
// was linked without it), for code that reads its own version resource from memory.
std::span<const std::uint8_t> embedded_version_image();
// Layer extension: the version resource (VS_VERSIONINFO bytes) of a PE image in memory, or an
// empty span with the last error as GetFileVersionInfoSizeW reports it.
std::span<const std::uint8_t> version_resource_of_image(std::span<const std::uint8_t> image);

}  // namespace qel::platform
