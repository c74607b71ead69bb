// Names that Windows compares with ASCII case folding (window classes, window messages).
#pragma once

#include <string>

#include "platform/windef.h"

namespace qel::platform::detail {

inline std::wstring ascii_lower(LPCWSTR name) {
  std::wstring key(name);
  for (wchar_t& c : key)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return key;
}

}  // namespace qel::platform::detail
