// Values of the payload metadata that need more than a field write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/winternl.h"

namespace qel::rw {

// The service takes at most this many bytes of a dump description.
inline constexpr std::size_t max_dump_description_bytes = 299;

// The dump description as sent: the text up to its first NUL, in UTF-8, cut to at most 299
// bytes before the first character that does not fit whole.
std::string dump_description_utf8(std::wstring_view text);

// The operating-system version as sent: major, minor and build number joined by dots, a blank,
// then the service-pack major number, all in decimal ("10.0.19045 0").
std::string os_version_text(const platform::RTL_OSVERSIONINFOEXW& version);
// The same for the running system.
std::string os_version_text();

}  // namespace qel::rw
