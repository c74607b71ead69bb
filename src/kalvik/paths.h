// Installation and product paths.
#pragma once

#include <string>

namespace qel::kalvik {

// Folder and name joined with one separator at the seam ('/' inserted when neither side has
// one; one of two is dropped). An empty folder gives the name, an empty name the folder.
std::wstring JoinPath(const std::wstring& folder, const wchar_t* name);

}  // namespace qel::kalvik
