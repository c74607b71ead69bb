// The settings service's store folders as the application configures them.
#pragma once

#include <string>

namespace qel::bugreport {

// Makes `folder` (as given) the folder of the defaults (".def") stores: the process-wide
// settings configuration is read, changed and written back.
void SetDefStoreFolder(const std::wstring& folder);

}  // namespace qel::bugreport
