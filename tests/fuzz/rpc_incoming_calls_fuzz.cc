// Incoming Request and Snowball calls as another process makes them, through an endpoint's
// admission, serving and local delivery: a path, the data triples (type name, bytes, length) and
// the routing parameters' bytes. Input layout: one byte (bit 0: snowball; bit 1: the refused
// path; bits 2-3: which local handler the path names), then fields each with two bytes of
// length (little-endian): path suffix, input type, input bytes, output type, output bytes, error
// type, error bytes, parameter bytes. Nothing crashes or leaks; the result is one of the
// procedure's codes and the out values are well formed (empty for a refused call).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/wire/runtime_support.h"
#include "event_routing/rpc_module_slot.h"
#include "root/exceptions.h"
#include "serialization/holders.h"

namespace {

namespace rpc = qel::event_routing::rpc;
namespace serialization = qel::serialization;
using qel::platform::LONG;

struct fields {
  std::string path;
  std::string values[6];  // input type and bytes, output type and bytes, error type and bytes
  std::string parameters;
};

bool next_field(const std::uint8_t*& at, std::size_t& left, std::string& field) {
  if (left < 2) return false;
  const std::size_t length = at[0] | (at[1] << 8);
  if (left < 2 + length) return false;
  field.assign(reinterpret_cast<const char*>(at + 2), length);
  at += 2 + length;
  left -= 2 + length;
  return true;
}

bool split(const std::uint8_t* bytes, std::size_t size, std::uint8_t& selector, fields& out) {
  if (size < 1) return false;
  selector = bytes[0];
  const std::uint8_t* at = bytes + 1;
  std::size_t left = size - 1;
  if (!next_field(at, left, out.path)) return false;
  for (std::string& value : out.values)
    if (!next_field(at, left, value)) return false;
  return next_field(at, left, out.parameters);
}

// An endpoint of this process that accepts "fuzz.*", with an echoing, a declining and a throwing
// request handler and a snowball handler, made once.
struct setup {
  std::shared_ptr<rpc::impl::RpcEndpoint> endpoint;
  std::vector<std::shared_ptr<qel::tasklib::keep_registered>> handlers;

  setup() {
    endpoint = std::dynamic_pointer_cast<rpc::impl::RpcEndpoint>(rpc::GetRpcModule()->CreateEndpoint(
        rpc::endpoint_descr{L"fuzz_incoming", rpc::plain, {}}, 0, 0, 0, [](std::uint32_t) { return true; }, {}));
    endpoint->AddAcceptedRequestOrSnoowballMask("fuzz.*");
    namespace er = qel::event_routing;
    handlers.push_back(er::RegisterRequestHandler(
        "fuzz.echo", 0,
        [](const std::string&, const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
           serialization::holder_ptr&, const er::routing_parameters&) {
          output = std::const_pointer_cast<serialization::IDataHolder>(input);
          return true;
        }));
    handlers.push_back(er::RegisterRequestHandler(
        "fuzz.throw", 0,
        [](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr&,
           serialization::holder_ptr&,
           const er::routing_parameters&) -> bool { throw qel::exceptions::error(5, "x"); }));
    handlers.push_back(er::RegisterSnowballHandler(
        "fuzz.*", [](const std::string&, const serialization::const_holder_ptr& input,
                     serialization::holder_ptr& output, serialization::holder_ptr&, const er::routing_parameters&) {
          output = std::const_pointer_cast<serialization::IDataHolder>(input);
        }));
  }
};

const char* const kPaths[] = {"fuzz.echo", "fuzz.throw", "fuzz.none", "fuzz."};

struct outs {
  char* type = nullptr;
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;

  // A refused call must hand back an allocated empty type name and no data.
  void check(bool refused) const {
    if (refused && (type == nullptr || *type != '\0' || data != nullptr || length != 0)) std::abort();
    if (data == nullptr && length != 0) std::abort();
  }
  ~outs() {
    rpc::MIDL_user_free(type);
    rpc::MIDL_user_free(data);
  }
};

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
std::uint32_t length_of(const std::string& text) { return static_cast<std::uint32_t>(text.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static setup* const state = new setup;  // lives for the whole run
  std::uint8_t selector = 0;
  fields f;
  if (!split(bytes, size, selector, f)) return 0;
  const bool refused_path = (selector & 2) != 0;
  const std::string path = (refused_path ? std::string("other.") : std::string(kPaths[(selector >> 2) & 3])) + f.path;
  const std::string types[3] = {f.values[0], f.values[2], f.values[4]};
  outs first;
  outs second;
  LONG result = 0;
  if ((selector & 1) == 0) {
    result = state->endpoint->AdmitRequest(
        path.c_str(), types[0].c_str(), bytes_of(f.values[1]), length_of(f.values[1]), &first.type, &first.data,
        &first.length, &second.type, &second.data, &second.length, bytes_of(f.parameters), length_of(f.parameters));
  } else {
    result = state->endpoint->AdmitSnowball(
        path.c_str(), types[0].c_str(), bytes_of(f.values[1]), length_of(f.values[1]), types[1].c_str(),
        bytes_of(f.values[3]), length_of(f.values[3]), types[2].c_str(), bytes_of(f.values[5]), length_of(f.values[5]),
        &first.type, &first.data, &first.length, &second.type, &second.data, &second.length, bytes_of(f.parameters),
        length_of(f.parameters));
  }
  const bool refused = result == static_cast<LONG>(0x80070005u);
  if (refused != refused_path) std::abort();
  switch (static_cast<std::uint32_t>(result)) {
    case 0:
    case 1:
    case 0x8007000Eu:
    case 0x80004005u:
    case 0x80070005u:
      break;
    default:
      std::abort();
  }
  first.check(refused);
  second.check(refused);
  return 0;
}
