/*
 * Splits paths into a root and the rest, joins and trims them, and holds small helpers for
 * environment variables, UTF-8 conversion and formatted text. ParsePathRoot picks one of several
 * root forms, and its helpers fill in the same PathRootInfo with flags and offsets counted from
 * the start of the text. NormalizeFolderPath relies on it to tell a bare drive or volume from an
 * ordinary name. Either slash is accepted as a separator, and added ones are forward slashes.
 */
#include "root/legacy/legacy_paths.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/processenv.h"
#include "platform/winerror.h"
#include "root/nocase.h"

namespace qel::root {
namespace {

using namespace qel::platform;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
// ASCII letters only, as drive letters are, so the answer does not depend on the locale.
bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// A path text read by position; past the end reads 0.
class path_text {
 public:
  explicit path_text(std::wstring_view text) : text_(text) {}
  // Reading 0 past the end lets the parsers look ahead without checking the length; 0 is neither a
  // separator nor a letter.
  wchar_t at(std::size_t i) const { return i < text_.size() ? text_[i] : L'\0'; }
  std::size_t size() const { return text_.size(); }
  std::size_t find(wchar_t c, std::size_t from) const { return text_.find(c, from); }
  bool word_at(std::size_t i, std::wstring_view word) const {
    // The length test comes first, so substr is not asked for a start beyond the end. Case is
    // ignored.
    return i + word.size() <= text_.size() && nocase::compare(text_.substr(i, word.size()), word) == 0;
  }
  // The word followed by a separator.
  bool component_at(std::size_t i, std::wstring_view word) const {
    return word_at(i, word) && is_separator(at(i + word.size()));
  }
  std::size_t skip_separators(std::size_t i) const {
    while (is_separator(at(i))) ++i;
    return i;
  }
  std::size_t end_of_name(std::size_t i) const {
    while (i < text_.size() && !is_separator(text_[i])) ++i;
    return i;
  }

 private:
  std::wstring_view text_;
};

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// The server from `start`, then the share when separators and a name follow.
void parse_server_and_share(const path_text& p, std::size_t start, PathRootInfo& info) {
  info.name_start = u32(start);
  std::size_t end = p.end_of_name(start);
  const std::size_t share = p.skip_separators(end);
  // For "\\srv\share\dir" the server ends at 5, the share starts at 6 and the root is 11 long. In
  // "\\srv\" no name follows the separator, so the root stays 5 and the share flag is not set.
  if (share > end && share < p.size()) {
    info.flags |= path_form::share;
    end = p.end_of_name(share);
  }
  info.root_length = u32(end);
}

// An optional "GlobalRoot", then "Device", an optional "FileDisk" and the device name; without
// "Device" the root ends where the skipping stopped.
void parse_device_form(const path_text& p, std::size_t start, PathRootInfo& info) {
  info.name_start = u32(start);
  std::size_t i = start;
  // The 10 is the length of "GlobalRoot"; 6 and 8 below belong to "Device" and "FileDisk". For
  // "\\.\GlobalRoot\Device\Disk1\x" the position moves from 4 to 15 to 22, and the root ends at
  // 27.
  if (p.component_at(i, L"GlobalRoot")) i = p.skip_separators(i + 10);
  if (!p.component_at(i, L"Device")) {
    info.root_length = u32(i);
    return;
  }
  i = p.skip_separators(i + 6);
  if (p.component_at(i, L"FileDisk")) i = p.skip_separators(i + 8);
  info.flags |= path_form::device;
  info.root_length = u32(p.end_of_name(i));
}

// "\\?\" or "\\.\" and what follows the prefix.
void parse_prefixed(const path_text& p, PathRootInfo& info) {
  info.flags |= path_form::rooted | (p.at(2) == L'?' ? path_form::win32_prefix : path_form::device_prefix);
  // The prefix has four characters; further separators after it are skipped.
  const std::size_t at = p.skip_separators(4);
  const std::size_t closing = p.find(L'}', at);
  if (p.component_at(at, L"UNC")) {
    info.flags |= path_form::unc_prefix | path_form::network;
    // Steps over "UNC" and one separator, so in "\\?\UNC\srv\share" the server starts at 8.
    parse_server_and_share(p, at + 4, info);
  } else if (p.word_at(at, L"Volume{") && closing != std::wstring_view::npos) {
    info.flags |= path_form::volume;
    // The name starts at the opening brace, right after the six letters of "Volume", and the root
    // includes the closing one. In "\\?\Volume{ab}\x" these are 10 and 14. Without a closing brace
    // the text is read as a device form.
    info.name_start = u32(at + 6);
    info.root_length = u32(closing + 1);
  } else if (is_letter(p.at(at)) && p.at(at + 1) == L':') {
    info.flags |= path_form::drive;
    info.drive_index = u32(at);
    info.root_length = u32(at + 2);
  } else {
    parse_device_form(p, at, info);
  }
}

bool has_prefix(const path_text& p) {
  return is_separator(p.at(0)) && is_separator(p.at(1)) && (p.at(2) == L'?' || p.at(2) == L'.') &&
         is_separator(p.at(3));
}

}  // namespace

std::uint32_t ParsePathRoot(const wchar_t* path, PathRootInfo* info) {
  // Null arguments are refused before the result is cleared. An empty path is refused afterwards,
  // so its caller receives cleared fields.
  if (path == nullptr || info == nullptr) return ERROR_BAD_ARGUMENTS;
  *info = PathRootInfo{};
  const path_text p{std::wstring_view(path)};
  if (p.size() == 0) return ERROR_INVALID_NAME;
  // The prefix has to be tested before the network form, or "\\?\" would be read as a server named
  // "?".
  if (has_prefix(p)) {
    parse_prefixed(p, *info);
  } else if (is_separator(p.at(0)) && is_separator(p.at(1))) {
    info->flags |= path_form::rooted | path_form::network;
    parse_server_and_share(p, 2, *info);
  } else if (is_letter(p.at(0)) && p.at(1) == L':') {
    info->root_length = 2;
    // "C:\x" and a bare "C:" count as rooted; "C:x" does not, as it is relative to the drive's
    // current folder.
    info->flags |= path_form::drive | (is_separator(p.at(2)) || p.size() == 2 ? path_form::rooted : 0);
  } else {
    // For any other text the root is the first name: "dir/file" gives 3, and "/usr" gives 0
    // because it begins with a separator.
    info->root_length = u32(p.end_of_name(0));
  }
  // Separators after the root are not part of its length. "C:\" has a root of 2 and separators but
  // no component; "C:\x" has both.
  const std::size_t after = p.skip_separators(info->root_length);
  if (after > info->root_length) info->flags |= path_form::separators;
  if (after < p.size()) info->flags |= path_form::component;
  return ERROR_SUCCESS;
}

void AppendPath(std::wstring& text, std::wstring_view name) {
  // An empty name still adds the separator, so "/a" becomes "/a/". An empty text takes the name
  // unchanged, and if both sides bring a separator, both stay.
  if (!text.empty() && !is_separator(text.back()) && (name.empty() || !is_separator(name.front())))
    text.push_back(L'/');
  text.append(name);
}

std::uint32_t RemoveLastPathComponent(std::wstring& text) {
  for (std::size_t i = text.size(); i-- > 0;) {
    // Looks from the end for a separator with a name behind it, so closing separators are passed
    // over: "/a/b/" becomes "/a", and "/a" becomes empty. Without such a separator, as in "abc" or
    // "/", the text is left as it is and an error is returned.
    if (is_separator(text[i]) && i + 1 < text.size() && !is_separator(text[i + 1])) {
      text.resize(i);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_MORE_ITEMS;
}

void NormalizeFolderPath(std::wstring& text) {
  while (!text.empty() && is_separator(text.back())) text.pop_back();
  // Nothing but separators, or an empty text, becomes the root folder.
  if (text.empty()) {
    text.push_back(L'/');
    return;
  }
  // Dropping the separator is wrong for a bare drive or volume, as "C:" and "C:/" differ. Just
  // texts with these endings can be one, so the others skip the parsing.
  if (text.back() != L':' && text.back() != L'}') return;
  PathRootInfo info{};
  // The root must span the whole text, so "C:" gets its separator back.
  if (ParsePathRoot(text.c_str(), &info) == ERROR_SUCCESS && info.root_length == text.size() &&
      (info.flags & (path_form::drive | path_form::volume)) != 0)
    text.push_back(L'/');
}

std::uint32_t GetEnvVar(const wchar_t* name, std::wstring* value) {
  if (name == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A length of 0 means either an empty value or a failure, and the last error tells them apart.
    // On failure the caller's string is not changed.
    if (length == 0) return GetLastError() == ERROR_SUCCESS ? (value->clear(), ERROR_SUCCESS) : GetLastError();
    // When the buffer is too small, the call returns the size needed with the terminator: a value
    // of 300 characters gives 301, and the second read then returns 300.
    if (length >= buffer.size()) {
      buffer.resize(length);
      const DWORD second = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (second == 0) return GetLastError();
      if (second >= buffer.size()) return ERROR_INSUFFICIENT_BUFFER;  // grew between the reads
      length = second;
    }
    value->assign(buffer.data(), length);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::uint32_t ToUtf8(std::wstring_view text, char* buffer, std::size_t size, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (buffer == nullptr || size == 0) return ERROR_INSUFFICIENT_BUFFER;
  std::size_t out = 0;
  auto put = [&](std::uint32_t cp) {
    char bytes[4];
    std::size_t n;
    if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6)), bytes[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12)), bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18)), bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    // The extra 1 keeps room for the terminator. A character that does not fit whole is refused,
    // so the output is not cut inside a sequence.
    if (out + n + 1 > size) return false;
    for (std::size_t i = 0; i < n; ++i) buffer[out++] = bytes[i];
    return true;
  };
  std::uint32_t status = ERROR_SUCCESS;
  for (std::size_t i = 0; i < text.size() && status == ERROR_SUCCESS; ++i) {
    std::uint32_t cp = static_cast<std::uint32_t>(text[i]);
    const bool high = cp >= 0xD800 && cp < 0xDC00;
    if (high && i + 1 == text.size()) {
      status = ERROR_INVALID_DATA;  // a pair cut off at the end
      break;
    }
    // Joins a surrogate pair and consumes its second half: 0xD83D 0xDE00 gives 0x1F600, written as
    // F0 9F 98 80. Where wchar_t has 32 bits, whole code points also arrive directly and need no
    // joining.
    if (high && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
    if (cp > 0x10FFFF)
      status = ERROR_NO_UNICODE_TRANSLATION;
    else if (!put(cp))
      status = ERROR_INSUFFICIENT_BUFFER;
  }
  // Runs after errors too, so whatever was converted before the failure remains as terminated
  // text, with its length in written.
  buffer[out] = '\0';
  if (written != nullptr) *written = out;
  return status;
}

std::size_t format_to_buffer(wchar_t* buffer, std::size_t size, const wchar_t* format, ...) {
  if (buffer == nullptr || size == 0 || format == nullptr) return static_cast<std::size_t>(-1);
  va_list args;
  va_start(args, format);
  // Unlike snprintf, vswprintf returns a negative value when the text does not fit, and not the
  // length it would need.
  const int written = std::vswprintf(buffer, size, format, args);
  va_end(args);
  buffer[size - 1] = L'\0';
  if (written < 0) {
    // A failed or oversized format leaves an empty string, so callers do not see half of a text.
    // The return value is then the largest size_t.
    buffer[0] = L'\0';
    return static_cast<std::size_t>(-1);
  }
  return static_cast<std::size_t>(written);
}

}  // namespace qel::root
