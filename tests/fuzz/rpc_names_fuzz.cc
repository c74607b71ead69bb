// String bindings, UUID texts and connection names of local RPC from any text: parsed, judged
// as a binding would be, and turned into socket names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/strings.h"
#include "platform/rpc/transport.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = qel::platform;
  const std::wstring text = p::unicode::utf8_to_wide(std::string(reinterpret_cast<const char*>(data), size));
  p::rpc::string_binding parts;
  if (p::rpc::parse_string_binding(text, parts) == p::RPC_S_OK) p::rpc::socket_name(parts.endpoint);
  p::UUID object{};
  std::wstring endpoint;
  if (p::rpc::judge_string_binding(text, object, endpoint) == p::RPC_S_OK) {
    const std::wstring again = p::rpc::compose_string_binding(object, endpoint);
    p::rpc::judge_string_binding(again, object, endpoint);
  }
  p::UUID uuid{};
  if (p::rpc::parse_uuid(text, uuid) && p::rpc::uuid_text(uuid).size() != 36) __builtin_trap();
  p::rpc::socket_name(text);
  return 0;
}
