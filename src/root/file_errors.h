// Private to the root library's file code: errors carrying the thread's last Windows error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errhandlingapi.h"
#include "root/exceptions.h"

namespace qel::files::detail {

inline std::int32_t last_error() { return static_cast<std::int32_t>(qel::platform::GetLastError()); }

[[noreturn]] inline void throw_last_error(const char* message) { throw exceptions::error(last_error(), message); }

template <typename A0, typename... As>
[[noreturn]] void throw_last_error(std::string_view format, const A0& a0, const As&... as) {
  throw exceptions::error(last_error(), format, a0, as...);
}

}  // namespace qel::files::detail
