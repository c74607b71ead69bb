// Private to the platform layer: the named mutex's own wait (see named_mutex.cc).
#pragma once

#include <memory>

#include "platform/windef.h"

namespace qel::platform::detail {

class named_mutex;
// Null when the handle is not a named mutex (no last error is set).
std::shared_ptr<named_mutex> named_mutex_of(HANDLE handle);
DWORD wait_named_mutex(named_mutex& mutex, DWORD milliseconds);

}  // namespace qel::platform::detail
