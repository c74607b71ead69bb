/*
 * Converts text of a code page to wide strings and wide strings to UTF-8 through the platform's
 * Win32-style calls, and wide strings to and from UTF-16LE bytes through its unicode helpers. Each
 * code-page conversion settles the length, returns early for empty input, then calls the platform
 * twice: once to measure and once to fill a string of that size.
 */
#include "root/text.h"

#include <cstring>
#include <cwchar>
#include <gsl/narrow>
#include <stdexcept>

#include "platform/stringapiset.h"
#include "platform/unicode.h"

namespace qel::root {
namespace p = qel::platform;

std::wstring to_wide(const char* text, std::size_t length, unsigned code_page) {
  // This test comes before the null check, so a null pointer with nul_terminated counts as empty,
  // while null with length 3 is refused.
  if (length == nul_terminated)
    length = text ? std::strlen(text) : 0;
  else if (text == nullptr && length != 0)
    throw std::invalid_argument("to_wide<char> invalid arguments");
  // Empty input must leave here, because a result of 0 from the platform call is read as failure
  // below.
  if (length == 0) return {};
  // Throws gsl::narrowing_error instead of wrapping: a length of 2^31 does not fit in int.
  const int count = gsl::narrow<int>(length);
  const int needed = p::MultiByteToWideChar(code_page, 0, text, count, nullptr, 0);
  if (needed == 0) throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  if (p::MultiByteToWideChar(code_page, 0, text, count, result.data(), needed) == 0)
    throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  return result;
}

std::wstring to_wide(const std::string& text) { return to_wide(text.data(), text.size(), p::CP_UTF8); }
std::wstring to_wide(std::string_view text) { return to_wide(text.data(), text.size(), p::CP_UTF8); }

std::string to_narrow(const wchar_t* text, std::size_t length, unsigned code_page) {
  // Tested before the length, so another code page is refused even for empty text.
  if (code_page != p::CP_UTF8) throw std::invalid_argument("to_narrow<wchar_t> invalid arguments");
  if (length == nul_terminated)
    length = text ? std::wcslen(text) : 0;
  else if (text == nullptr && length != 0)
    throw std::invalid_argument("to_narrow<wchar_t> invalid arguments");
  if (length == 0) return {};
  const int count = gsl::narrow<int>(length);
  const int needed = p::WideCharToMultiByte(p::CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (needed == 0) throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  std::string result(static_cast<std::size_t>(needed), '\0');
  if (p::WideCharToMultiByte(p::CP_UTF8, 0, text, count, result.data(), needed, nullptr, nullptr) == 0)
    throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  return result;
}

std::string to_narrow(const wchar_t* text, std::size_t length) { return to_narrow(text, length, p::CP_UTF8); }
std::string to_narrow(std::wstring_view text) { return to_narrow(text.data(), text.size(), p::CP_UTF8); }

std::string to_utf16le(std::wstring_view text) { return p::unicode::wide_to_utf16le(text); }
std::wstring from_utf16le(std::string_view bytes) { return p::unicode::utf16le_to_wide(bytes); }

}  // namespace qel::root
