/*
 * Reads, sets and expands the process's environment variables, converting between wide strings and
 * the UTF-8 that the C library stores. Reads through lookup and changes in SetEnvironmentVariableW
 * take the same config::environment_lock, so neither runs during the other.
 */
#include "platform/processenv.h"

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

std::optional<std::wstring> lookup(const std::wstring& name) {
  const std::string narrow = unicode::wide_to_utf8(name);
  std::lock_guard guard(config::environment_lock());
  // getenv points into the environment, which a later setenv may change, so the value is converted
  // to a string of its own before the guard is released.
  const char* value = std::getenv(narrow.c_str());
  if (value == nullptr) return std::nullopt;
  return unicode::utf8_to_wide(value);
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr || *name == L'\0') return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  const auto value = lookup(name);
  if (!value) return detail::fail_with(ERROR_ENVVAR_NOT_FOUND), 0;
  const auto length = static_cast<DWORD>(value->size());
  // A buffer that is too small gets the length with the terminator, a successful copy the length
  // without it: for 7 characters, size 7 answers 8 and size 8 answers 7.
  if (buffer == nullptr || size <= length) return length + 1;
  // An empty value answers 0 like a failure; the cleared last error tells them apart.
  if (length == 0) SetLastError(ERROR_SUCCESS);
  std::wmemcpy(buffer, value->c_str(), length + 1);
  return length;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == L'\0' || std::wcschr(name, L'=') != nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::string narrow_name = unicode::wide_to_utf8(name);
  std::lock_guard guard(config::environment_lock());
  // Null removes the variable, while an empty string stores an empty value.
  const int rc = value == nullptr ? ::unsetenv(narrow_name.c_str())
                                  : ::setenv(narrow_name.c_str(), unicode::wide_to_utf8(value).c_str(), 1);
  return rc == 0 ? TRUE : detail::fail_errno();
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  const std::wstring text = source;
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t close = text[i] == L'%' ? text.find(L'%', i + 1) : std::wstring::npos;
    // With no closing '%', or with "%%", this one character is copied as it is; the second '%' of
    // a pair is then examined as a possible opener.
    if (close == std::wstring::npos || close == i + 1) {
      out.push_back(text[i++]);
      continue;
    }
    const auto value = lookup(text.substr(i + 1, close - i - 1));
    if (value) {
      // The value goes straight to the output, so a '%' inside it is not expanded again.
      out += *value;
      i = close + 1;
    } else {
      // Unknown: keep "%NAME" and rescan from the closing '%', which may open the next name.
      out.append(text, i, close - i);
      i = close;
    }
  }
  const auto needed = static_cast<DWORD>(out.size() + 1);
  // Nothing is written unless text and terminator both fit; the needed size is returned either
  // way.
  if (destination != nullptr && size >= needed) std::wmemcpy(destination, out.c_str(), needed);
  return needed;
}

}  // namespace qel::platform
