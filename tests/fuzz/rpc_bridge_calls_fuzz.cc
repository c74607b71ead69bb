// The parameters of the RPC bridge's procedures as another process sends them: the first byte
// picks the procedure (interfaces A to E) and whether the rest is a call body (the serving
// side's view, then its routine runs on what was read) or a reply body (the caller's view, then
// its out values are read). A connection name of interface B procedure 0 is parsed as well.
// Nothing crashes; a body that does not unmarshal is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/rpc/wire.h"

namespace {

namespace rpc = qel::event_routing::rpc;
namespace p = qel::platform;

struct procedure_ref {
  const p::rpc_interface* interface_spec;
  p::ULONG number;
};

std::vector<procedure_ref> all_procedures() {
  std::vector<procedure_ref> list;
  for (const p::rpc_interface* interface_spec : rpc::kInterfaces)
    for (p::ULONG number = 0; number < interface_spec->procedure_count; ++number)
      list.push_back({interface_spec, number});
  return list;
}

void serve(const procedure_ref& ref, std::string_view body) {
  const p::rpc_procedure& procedure = ref.interface_spec->procedures[ref.number];
  std::vector<p::rpc_arg> args;
  std::vector<std::uint64_t> ids;
  if (!p::rpc::decode_call_body(procedure, body, args, ids)) return;
  if (args.size() != procedure.param_count) std::abort();
  int record = 0;
  for (unsigned i = 0; i < procedure.param_count; ++i)
    if (p::rpc::is_context(procedure.params[i].kind) && ids[i] != 0) args[i].context = &record;
  p::rpc_server_call call{nullptr, args, 0, ref.interface_spec->id, ref.number};
  procedure.routine(call);
  std::vector<std::uint64_t> out_ids(procedure.param_count, 0);
  (void)p::rpc::encode_reply_body(procedure, call.result, args, out_ids);
}

void read_reply(const procedure_ref& ref, std::string_view body) {
  const p::rpc_procedure& procedure = ref.interface_spec->procedures[ref.number];
  std::vector<p::rpc_arg> args(procedure.param_count);
  std::vector<std::uint64_t> ids(procedure.param_count, 0);
  p::LONG result = 0;
  if (!p::rpc::decode_reply_body(procedure, body, result, args, ids)) return;
  const bool request = (ref.interface_spec == &rpc::kInterfaceA && ref.number == rpc::procs::a_request) ||
                       (ref.interface_spec == &rpc::kInterfaceE && ref.number == rpc::procs::e_request);
  const bool snowball = (ref.interface_spec == &rpc::kInterfaceC && ref.number == rpc::procs::c_snowball) ||
                        (ref.interface_spec == &rpc::kInterfaceE && ref.number == rpc::procs::e_snowball);
  if (request) (void)rpc::impl::RequestReplyOf(args);
  if (snowball) (void)rpc::impl::SnowballReplyOf(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<procedure_ref> procedures = all_procedures();
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t pick = data[0] % (2 * procedures.size() + 1);
  if (pick == 2 * procedures.size()) {
    std::wstring name;
    for (std::size_t i = 0; i + 1 < body.size(); i += 2)
      name.push_back(
          static_cast<wchar_t>(static_cast<std::uint8_t>(body[i]) | static_cast<std::uint8_t>(body[i + 1]) << 8));
    (void)rpc::impl::FullDescrFromConnectionName(name);
    return 0;
  }
  const procedure_ref& ref = procedures[pick / 2];
  if (pick % 2 == 0) {
    serve(ref, body);
  } else {
    read_reply(ref, body);
  }
  return 0;
}
