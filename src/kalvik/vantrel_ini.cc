/*
 * Looks up one value in an ini file by reading the whole file, decoding it to wide text and
 * scanning the lines until the first match. Section headers switch a flag, and a key counts only
 * while that flag is on. A file that cannot be opened, a section that is absent and a key that is
 * absent all end in the caller's default.
 */
#include "kalvik/vantrel_ini.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "root/nocase.h"
#include "root/text.h"

namespace qel::kalvik::detail {
namespace {

// A small reader for the one file this component reads; the ini documents of the root library
// replace it where they are available.
std::wstring decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return root::from_utf16le(std::string_view(bytes).substr(2));
  const std::string_view text =
      std::string_view(bytes).starts_with("\xEF\xBB\xBF") ? std::string_view(bytes).substr(3) : bytes;
  return root::to_wide(text);
}

std::wstring trimmed(std::wstring_view text) {
  // The carriage return is trimmed too, because the file is read in binary mode and CRLF line ends
  // leave one at the end of each line.
  const auto first = text.find_first_not_of(L" \t\r");
  if (first == std::wstring_view::npos) return {};
  const auto last = text.find_last_not_of(L" \t\r");
  return std::wstring(text.substr(first, last - first + 1));
}

bool same(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && nocase::compare(a, b) == 0; }

}  // namespace

std::wstring read_ini_string(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                             const std::wstring& default_value) {
  std::ifstream in(root::to_narrow(path), std::ios::binary);
  if (!in) return default_value;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wistringstream lines(decode(bytes));
  bool in_section = false;
  for (std::wstring line; std::getline(lines, line);) {
    const std::wstring text = trimmed(line);
    if (text.empty() || text[0] == L';' || text[0] == L'#') continue;
    if (text.front() == L'[' && text.back() == L']') {
      in_section = same(trimmed(std::wstring_view(text).substr(1, text.size() - 2)), section);
      continue;
    }
    const auto equals = text.find(L'=');
    // Only the first equals sign splits the line, so a=b=c gives the key a and the value b=c. A
    // key with nothing after the sign returns an empty string, not the default.
    if (in_section && equals != std::wstring::npos && same(trimmed(std::wstring_view(text).substr(0, equals)), key))
      return trimmed(std::wstring_view(text).substr(equals + 1));
  }
  return default_value;
}

}  // namespace qel::kalvik::detail
