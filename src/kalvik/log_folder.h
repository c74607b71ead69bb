// The product's log folder, where its logs and the crash guard's dumps go.
#pragma once

#include <string>

namespace qel::kalvik {

// The in-house component's data folder joined with "Logs" when the running product is the
// in-house component (legacy product number 14), else the data folder's "log". Throws what
// the product and path lookups throw.
std::wstring GetProductLogDirectory();

}  // namespace qel::kalvik
