// Private to the root library's file code: errors carrying the thread's last Windows error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errhandlingapi.h"
#include "root/exceptions.h"

namespace qel::files::detail {

using exceptions::throw_last_error;

}  // namespace qel::files::detail
