/*
 * Converts Windows-shaped paths to native ones, splits off their parent folder and hands text back
 * through caller-sized buffers.
 */
#include "platform/detail/paths.h"

#include <cwctype>
#include <string>

#include "platform/config.h"
#include "platform/unicode.h"

namespace qel::platform::detail {
namespace {

std::string drive_root(wchar_t letter) {
  const char upper = static_cast<char>(std::towupper(letter));
  const std::string variable = std::string("QEL_DRIVE_") + upper;
  if (auto mapped = config::setting(variable.c_str())) return *mapped;
  return config::root();
}

}  // namespace

std::string native_path(std::wstring_view path) {
  std::wstring text(path);
  for (auto& c : text)
    if (c == L'\\') c = L'/';
  std::string prefix;
  // With QEL_DRIVE_C unset and a root of "/srv", "C:\temp\a" becomes "/srv/temp/a"; a path without
  // a drive gets no prefix.
  if (text.size() >= 2 && text[1] == L':' && std::iswalpha(text[0])) {
    prefix = drive_root(text[0]);
    text.erase(0, 2);
    // "C:" and "C:name" are taken from the drive's root, as "/" and "/name"; there is no current
    // folder per drive.
    if (text.empty() || text[0] != L'/') text.insert(text.begin(), L'/');
  }
  return prefix + unicode::wide_to_path(text);
}

}  // namespace qel::platform::detail

namespace qel::platform::detail {

std::string parent_of(const std::string& native) {
  const auto slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

DWORD copy_out(std::wstring_view text, LPWSTR buffer, DWORD size) {
  const auto length = static_cast<DWORD>(text.size());
  // For "abc", a size of 3 returns 4 and writes nothing, while a size of 4 returns 3.
  if (buffer == nullptr || size <= length) return length + 1;
  text.copy(buffer, text.size());
  buffer[length] = L'\0';
  return length;
}

}  // namespace qel::platform::detail
