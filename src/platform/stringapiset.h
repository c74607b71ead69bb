// Code-page conversions with the size-query-then-fill contract of the Windows originals.
// Wide text is wchar_t (UTF-32 on Linux). Supported code pages: CP_UTF8 (65001) and CP_ACP (0),
// which the layer treats as UTF-8 (the Linux locale of a modern system). Malformed input is
// replaced by U+FFFD, never rejected.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

// count -1 means NUL-terminated (the terminator is converted and counted). wide == nullptr or
// wide_count == 0 asks for the needed size. Returns 0 with 122 when the buffer is too small,
// 87 for bad arguments or an unsupported code page.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                        int wide_count);
// Same contract; default_char and used_default must be null for CP_UTF8 (87 otherwise).
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int count, LPSTR text,
                        int text_count, LPCSTR default_char, BOOL* used_default);

}  // namespace qel::platform
