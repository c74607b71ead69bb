// Private to the platform layer: the entries of the local endpoint mapper. One file per
// registration in <RPC folder>/epmap/, named after a hash of (interface, object, endpoint),
// holding UTF-8 lines in this order:
//   qel-epmap 1
//   pid <decimal>            the registrant
//   start <decimal>          its start time (clock ticks after boot, /proc/<pid>/stat)
//   interface <uuid> <major>.<minor>
//   object <uuid>
//   endpoint <name>
//   annotation <text>        (may be empty)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rpcdce.h"

namespace qel::platform::rpc {

inline constexpr std::size_t kMaxEntryBytes = 4096;

struct epmap_entry {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  RPC_IF_ID interface_id{};
  UUID object{};
  std::wstring endpoint;
  std::wstring annotation;
};

std::string format_entry(const epmap_entry& entry);
// False for anything but the form above (at most kMaxEntryBytes, an endpoint that names a
// socket, UTF-8 text).
bool parse_entry(std::string_view text, epmap_entry& entry);

}  // namespace qel::platform::rpc
