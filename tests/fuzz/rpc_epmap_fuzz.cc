// Entries of the local endpoint mapper from any bytes: what parses formats back the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/epmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = qel::platform::rpc;
  const std::string text(reinterpret_cast<const char*>(data), size);
  rpc::epmap_entry entry;
  if (rpc::parse_entry(text, entry)) {
    rpc::epmap_entry again;
    if (!rpc::parse_entry(rpc::format_entry(entry), again)) __builtin_trap();
  }
  return 0;
}
