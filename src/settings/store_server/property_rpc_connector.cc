/*
 * Turns calls made of plain numbers and pointers into StoreRequests and runs them on the store
 * server. Each method takes the same three steps: refuse null pointers with a code, build the
 * request, then make a single server call and return its result. The null test has to come first,
 * because the later steps dereference the outputs and hand the texts to the request. Nothing is
 * caught here, so an exception thrown while the request is built reaches the caller. The connector
 * holds no state besides the server reference.
 */
#include "settings/store_server/property_rpc_connector.h"

#include "settings/settings_interface.h"
#include "settings/store_server/property_store_server.h"

namespace qel::settings::rpc {
namespace {

using settings_lite::Value;

// Mended: slots 4, 9, 10 and 11 and every request part read their pointers unchecked, so a
// null crashed the caller's process; like the outputs of slots 1 to 3, a null is 87 at once.
bool has_null_argument(std::initializer_list<const void*> pointers) {
  // Taking const void* lets one list mix text, number and vector pointers. Only the pointers are
  // tested, never what they point to, so an empty text passes.
  for (const void* pointer : pointers)
    if (pointer == nullptr) return true;
  return false;
}

// The number is cast without a range test here, and the three texts must already be known to be
// non-null.
StoreRequest connector_request(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                               const wchar_t* key) {
  return StoreRequest(static_cast<StoreType>(store_type), physical_path, section, key);
}

}  // namespace

std::uint32_t PropertyRpcConnector::GetInt32(std::uint32_t store_type, const wchar_t* physical_path,
                                             const wchar_t* section, const wchar_t* key, std::int32_t* out) {
  // Testing out together with the texts is what makes the *out below valid.
  if (has_null_argument({physical_path, section, key, out})) return result_code::invalid_argument;
  return server_.ReadInt32(connector_request(store_type, physical_path, section, key), *out);
}

std::uint32_t PropertyRpcConnector::GetInt64(std::uint32_t store_type, const wchar_t* physical_path,
                                             const wchar_t* section, const wchar_t* key, std::int64_t* out) {
  if (has_null_argument({physical_path, section, key, out})) return result_code::invalid_argument;
  return server_.ReadInt64(connector_request(store_type, physical_path, section, key), *out);
}

std::uint32_t PropertyRpcConnector::GetStringToBuffer(std::uint32_t store_type, const wchar_t* physical_path,
                                                      const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                                                      std::size_t size) {
  // The size is not a pointer and is not tested here; the server receives it as given, 0 included.
  if (has_null_argument({physical_path, section, key, buffer})) return result_code::invalid_argument;
  return server_.ReadTextToBuffer(connector_request(store_type, physical_path, section, key), buffer, size);
}

std::uint32_t PropertyRpcConnector::GetString(std::uint32_t store_type, const wchar_t* physical_path,
                                              const wchar_t* section, const wchar_t* key, std::wstring* out) {
  if (has_null_argument({physical_path, section, key, out})) return result_code::invalid_argument;
  // This is the same server read that the local side of ReadViaProxy uses for a text, so both give
  // the text in the same unquoted form.
  return server_.ReadTextUnquoted(connector_request(store_type, physical_path, section, key), *out);
}

std::uint32_t PropertyRpcConnector::SetString(std::uint32_t store_type, const wchar_t* physical_path,
                                              const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  // The value is left out of the test on purpose: null is a legal argument here and means delete.
  // An empty text is not null and goes on to the server as a value.
  if (has_null_argument({physical_path, section, key})) return result_code::invalid_argument;
  return server_.WriteTextOrDelete(connector_request(store_type, physical_path, section, key), value);
}

std::uint32_t PropertyRpcConnector::SetInt32(std::uint32_t store_type, const wchar_t* physical_path,
                                             const wchar_t* section, const wchar_t* key, std::int32_t value) {
  if (has_null_argument({physical_path, section, key})) return result_code::invalid_argument;
  // The Value is built from a 32-bit integer here and from a 64-bit one in SetInt64; both then go
  // through the same Write.
  return server_.Write(connector_request(store_type, physical_path, section, key), Value(value));
}

std::uint32_t PropertyRpcConnector::SetInt64(std::uint32_t store_type, const wchar_t* physical_path,
                                             const wchar_t* section, const wchar_t* key, std::int64_t value) {
  if (has_null_argument({physical_path, section, key})) return result_code::invalid_argument;
  return server_.Write(connector_request(store_type, physical_path, section, key), Value(value));
}

std::uint32_t PropertyRpcConnector::Delete(std::uint32_t store_type, const wchar_t* physical_path,
                                           const wchar_t* section, const wchar_t* key) {
  // A null key is refused, but an empty one passes the test and reaches the server as an empty
  // key.
  if (has_null_argument({physical_path, section, key})) return result_code::invalid_argument;
  return server_.Delete(connector_request(store_type, physical_path, section, key));
}

std::uint32_t PropertyRpcConnector::Enumerate(std::uint32_t store_type, const wchar_t* physical_path,
                                              const wchar_t* section, std::vector<PropertyPath>* out) {
  if (has_null_argument({physical_path, section, out})) return result_code::invalid_argument;
  // Enumeration works on a whole section, so there is no key parameter; the empty text fills the
  // key part that connector_request still needs.
  return server_.Enumerate(connector_request(store_type, physical_path, section, L""), *out);
}

std::uint32_t PropertyRpcConnector::GetBlob(std::uint32_t store_type, const wchar_t* physical_path,
                                            const wchar_t* section, const wchar_t* key,
                                            std::vector<std::uint8_t>* out) {
  if (has_null_argument({physical_path, section, key, out})) return result_code::invalid_argument;
  return server_.ReadBlob(connector_request(store_type, physical_path, section, key), *out);
}

std::uint32_t PropertyRpcConnector::SetBlob(std::uint32_t store_type, const wchar_t* physical_path,
                                            const wchar_t* section, const wchar_t* key,
                                            const std::vector<std::uint8_t>* value) {
  // Unlike in SetString, a null value is refused here and does not delete, so removing a blob
  // takes a call to Delete. An empty vector is not null and is written as a value of zero bytes.
  if (has_null_argument({physical_path, section, key, value})) return result_code::invalid_argument;
  return server_.Write(connector_request(store_type, physical_path, section, key), Value(*value));
}

}  // namespace qel::settings::rpc
