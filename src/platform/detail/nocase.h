// Private to the platform layer: case-insensitive equality of the names Windows compares
// without regard to case (privilege names, service names, database names).
#pragma once

#include <cwctype>
#include <string_view>

namespace qel::platform::detail {

inline bool equal_no_case(std::wstring_view left, std::wstring_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (std::towlower(left[i]) != std::towlower(right[i])) return false;
  return true;
}

}  // namespace qel::platform::detail
