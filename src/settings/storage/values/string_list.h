// The text form of a list of wide texts: items separated by ";", with "\" and ";" inside an item
// escaped by a "\".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::settings {

// A "\" followed by anything but "\" or ";".
class UnexpectedEscapeCharacter : public std::invalid_argument {
 public:
  explicit UnexpectedEscapeCharacter(wchar_t character)
      : std::invalid_argument("unexpected escape character"), character_(character) {}
  wchar_t character() const noexcept { return character_; }

 private:
  wchar_t character_;
};

// A "\" as the last character.
class UnexpectedEndOfInput : public std::invalid_argument {
 public:
  UnexpectedEndOfInput() : std::invalid_argument("unexpected end of input") {}
};

// The empty list gives the empty text (and so does a list of one empty item).
std::wstring JoinStringList(const std::vector<std::wstring>& items);
// The inverse: the empty text gives the empty list, a trailing ";" an empty last item.
std::vector<std::wstring> SplitStringList(std::wstring_view text);

// Signed decimal, "-" before negative numbers.
std::wstring to_wstring(std::int32_t value);

}  // namespace qel::settings
