/*
 * Turns connection names, string bindings and message parameters into endpoint descriptors, and
 * descriptors back into string bindings and binding handles. String bindings are taken apart in
 * parse_string_binding, which keeps just the endpoint and the object UUID. Full descriptors are
 * then built for session 0 with plain naming. A status from composing, parsing or making a binding
 * becomes the last error, but a missing endpoint or a bad UUID text gives an empty descriptor and
 * leaves the last error alone.
 */
#include "event_routing/rpc/wire/bindings.h"

#include "event_routing/rpc/wire/runtime_support.h"
#include "platform/errhandlingapi.h"
#include "root/text.h"

namespace qel::event_routing::rpc::impl {
namespace {

using platform::RPC_WSTR;

// A string of the runtime, freed with RpcStringFreeW.
class runtime_string {
 public:
  runtime_string() = default;
  ~runtime_string() { platform::RpcStringFreeW(&text_); }
  // A copy would free the same string a second time.
  runtime_string(const runtime_string&) = delete;
  runtime_string& operator=(const runtime_string&) = delete;
  // For one call per object: a second write would lose the first string without freeing it.
  RPC_WSTR* out() { return &text_; }
  std::wstring value() const { return text_ != nullptr ? std::wstring(text_) : std::wstring(); }

 private:
  RPC_WSTR text_ = nullptr;
};

// Takes the text by value because the runtime wants a writable buffer.
endpoint_descr parse_string_binding(std::wstring binding) {
  runtime_string object_text;
  runtime_string endpoint;
  const platform::RPC_STATUS status =
      platform::RpcStringBindingParseW(binding.data(), object_text.out(), nullptr, nullptr, endpoint.out(), nullptr);
  if (status != platform::RPC_S_OK) {
    platform::SetLastError(static_cast<platform::DWORD>(status));
    return {};
  }
  endpoint_descr descr;
  // Decided before the UUID is looked at, so a binding such as "ncalrpc:" gives the empty
  // descriptor with a nil object.
  if (endpoint.value().empty()) return descr;
  std::wstring uuid_text = object_text.value();
  // Returns a fresh descriptor, so nothing of a half-read UUID or of the endpoint gets out.
  if (!uuid_text.empty() && platform::UuidFromStringW(uuid_text.data(), &descr.object_uuid) != platform::RPC_S_OK)
    return {};
  descr.name = endpoint.value();
  return descr;
}

}  // namespace

std::wstring UuidToText(const platform::GUID& uuid) {
  runtime_string text;
  if (platform::UuidToStringW(&uuid, text.out()) != platform::RPC_S_OK) return {};
  return text.value();
}

std::wstring ComposeStringBinding(const platform::GUID& object_uuid, const std::wstring& endpoint) {
  // The nil UUID is left out: endpoint "ep" then gives "ncalrpc:[ep]" and not a row of zeros
  // before the "@".
  std::wstring object_text = platform::UuidIsNil(object_uuid) ? std::wstring() : UuidToText(object_uuid);
  std::wstring protseq = L"ncalrpc";
  std::wstring endpoint_text = endpoint;
  runtime_string binding;
  const platform::RPC_STATUS status =
      platform::RpcStringBindingComposeW(object_text.empty() ? nullptr : object_text.data(), protseq.data(), nullptr,
                                         endpoint_text.data(), nullptr, binding.out());
  if (status != platform::RPC_S_OK) {
    platform::SetLastError(static_cast<platform::DWORD>(status));
    return {};
  }
  return binding.value();
}

platform::RPC_BINDING_HANDLE CreateBindingHandle(const full_endpoint_descr& descr) {
  std::wstring text = descr.binding;
  platform::RPC_BINDING_HANDLE binding = nullptr;
  const platform::RPC_STATUS status = platform::RpcBindingFromStringBindingW(text.data(), &binding);
  if (status != platform::RPC_S_OK) {
    platform::SetLastError(static_cast<platform::DWORD>(status));
    return nullptr;
  }
  return binding;
}

endpoint_descr ParseConnectionName(const std::wstring& text) {
  const std::wstring_view prefix(kBindingPrefix);
  if (!text.starts_with(prefix)) return {text, plain, {}};
  return parse_string_binding(text.substr(prefix.size()));
}

endpoint_descr ParseStringBinding(const std::wstring& binding) { return parse_string_binding(binding); }

full_endpoint_descr FullDescrFromConnectionName(const std::wstring& text) {
  // Session 0 adds nothing to a plain name, so a peer's "ep:12", which already holds its session,
  // stays "ep:12".
  return FullDescrForSession(ParseConnectionName(text), 0);
}

full_endpoint_descr DescribeCallBinding(platform::RPC_BINDING_HANDLE binding) {
  runtime_string text;
  if (platform::RpcBindingToStringBindingW(binding, text.out()) != platform::RPC_S_OK) return {};
  return FullDescrForSession(parse_string_binding(text.value()), 0);
}

endpoint_descr ReceiverDescrOf(const routing_parameters& parameters) {
  const std::string id = ParameterText(parameters, parameter_names::rpc_receiver_endpoint_id);
  // An id that is present decides alone: if it does not parse, the result is empty and the name
  // below is not tried.
  if (!id.empty()) return ParseStringBinding(root::to_wide(id));
  const std::string name = ParameterText(parameters, parameter_names::rpc_receiver_endpoint_name);
  if (!name.empty()) return ParseConnectionName(root::to_wide(name));
  return {};
}

endpoint_descr SenderDescrOf(const routing_parameters& parameters) {
  const std::string name = ParameterText(parameters, parameter_names::rpc_sender_endpoint_full_name);
  return name.empty() ? endpoint_descr{} : ParseConnectionName(root::to_wide(name));
}

}  // namespace qel::event_routing::rpc::impl
