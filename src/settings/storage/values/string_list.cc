/*
 * Joins and splits with one pass over the characters each way. Splitting accepts only the two
 * escapes that joining writes and throws on others, so damaged text is not silently read as a
 * different list.
 */
#include "settings/storage/values/string_list.h"

namespace qel::settings {

std::wstring JoinStringList(const std::vector<std::wstring>& items) {
  std::wstring text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += L';';
    for (const wchar_t c : items[i]) {
      if (c == L'\\' || c == L';') text += L'\\';
      text += c;
    }
  }
  return text;
}

std::vector<std::wstring> SplitStringList(std::wstring_view text) {
  std::vector<std::wstring> items;
  // Otherwise the final push below would give one empty item.
  if (text.empty()) return items;
  std::wstring item;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L';') {
      items.push_back(std::move(item));
      item.clear();
    } else if (c != L'\\') {
      item += c;
    } else if (i + 1 == text.size()) {
      throw UnexpectedEndOfInput();
    } else if (text[i + 1] == L'\\' || text[i + 1] == L';') {
      // Steps past the escaped character, so an escaped ";" never separates.
      item += text[++i];
    } else {
      throw UnexpectedEscapeCharacter(text[i + 1]);
    }
  }
  items.push_back(std::move(item));
  return items;
}

std::wstring to_wstring(std::int32_t value) { return std::to_wstring(value); }

}  // namespace qel::settings
