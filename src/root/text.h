// Conversions between UTF-8 (narrow) and wide text, and the UTF-16LE byte forms that Windows
// keeps in files, the registry and messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::root {

// Length value meaning "up to the terminating NUL".
inline constexpr std::size_t nul_terminated = static_cast<std::size_t>(-1);

// Code page 65001 (UTF-8) or 0 (the ANSI code page, UTF-8 here). Throws std::invalid_argument
// for a null text with a length, gsl::narrowing_error for lengths beyond 31 bits and
// std::runtime_error when the system conversion fails.
std::wstring to_wide(const char* text, std::size_t length, unsigned code_page);
std::wstring to_wide(const std::string& text);
std::wstring to_wide(std::string_view text);

std::string to_narrow(const wchar_t* text, std::size_t length);
// Only code page 65001 exists for this direction; another value is std::invalid_argument.
std::string to_narrow(const wchar_t* text, std::size_t length, unsigned code_page);
std::string to_narrow(std::wstring_view text);

// UTF-16LE bytes (surrogate pairs, no terminator, no byte-order mark) and back.
std::string to_utf16le(std::wstring_view text);
std::wstring from_utf16le(std::string_view bytes);

}  // namespace qel::root
