// The payload of an AdHocEvent as another process sends it: a type name, the value's bytes and
// the routing parameters' bytes, decoded as the serving side decodes them. Input layout: one
// byte of type-name length, the type name, two bytes (little-endian) of data length, the data,
// then the parameter bytes. Nothing crashes: a known type reads its bytes or fails with an
// exception, an unknown one is kept as unknown data with the bytes unchanged, and parameter
// bytes either read or fail with the decoder's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "root/exceptions.h"
#include "serialization/data_types.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"

namespace {

namespace rpc = qel::event_routing::rpc;
namespace serialization = qel::serialization;

struct payload_view {
  std::string type;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  const std::uint8_t* parameters = nullptr;
  std::size_t parameters_length = 0;
};

bool split(const std::uint8_t* bytes, std::size_t size, payload_view& view) {
  if (size < 1) return false;
  const std::size_t type_length = bytes[0];
  if (size < 1 + type_length + 2) return false;
  view.type.assign(reinterpret_cast<const char*>(bytes + 1), type_length);
  const std::size_t at = 1 + type_length;
  const std::size_t data_length = bytes[at] | (bytes[at + 1] << 8);
  if (size < at + 2 + data_length) return false;
  view.data = bytes + at + 2;
  view.length = static_cast<std::uint32_t>(data_length);
  view.parameters = view.data + data_length;
  view.parameters_length = size - (at + 2 + data_length);
  return true;
}

// The value as a handler would touch it: its JSON form, which reads the bytes.
void touch(const serialization::holder_ptr& holder) {
  try {
    serialization::GetJsonConversionModule()->DataToJson(holder);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The bridge's own types (remote exception data, the translation's tuple and pair) as well.
  static const bool registered = (rpc::impl::GetModuleState(), true);
  (void)registered;
  payload_view view;
  if (!split(bytes, size, view)) return 0;
  serialization::holder_ptr holder;
  const bool decoded = rpc::DataFromWire(holder, view.type.c_str(), view.data, view.length, true);
  if (!decoded || (view.type.find('\0') == std::string::npos && !view.type.empty() && !holder)) std::abort();
  // A type this process does not know is kept with its bytes; a sender that names the unknown
  // data type itself sends bytes that are read (or fail) as that type's.
  const bool named_unknown = std::string(view.type.c_str()) == serialization::UnknownDataTypeName();
  if (!named_unknown) {
    if (const auto* unknown = serialization::data_cast<serialization::unknown_data>(holder)) {
      if (unknown->data != std::vector<std::uint8_t>(view.data, view.data + view.length)) std::abort();
    }
  }
  if (holder) touch(holder);
  try {
    qel::event_routing::GetModule()->RoutingParametersFromBytes(view.parameters, view.parameters_length);
  } catch (const qel::exceptions::error&) {
  }
  return 0;
}
