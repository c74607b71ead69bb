#include "kalvik/paths.h"

#include "root/paths.h"

namespace qel::kalvik {

std::wstring JoinPath(const std::wstring& folder, const wchar_t* name) {
  return root::path_join(folder, name != nullptr ? std::wstring_view(name) : std::wstring_view());
}

}  // namespace qel::kalvik
