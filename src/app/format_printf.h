// printf-style formatting into a narrow string.
#pragma once

#include <string>

namespace qel::bugreport {

// Formats like the C runtime's narrow printf: %s and %c take narrow (UTF-8) text, %S, %ls,
// %ws, %C, %lc and %wc wide text, written as UTF-8. "long" is 32-bit, %I64d and %lld 64-bit.
// A format error (%n, an unknown conversion) gives the empty text.
std::string FormatPrintf(const char* format, ...);

}  // namespace qel::bugreport
