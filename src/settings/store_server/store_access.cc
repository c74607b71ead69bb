/*
 * Turns paths into store requests and carries reads, writes, deletes and listings either to the
 * service proxy or to the local store server. The overloads for the value types differ in the two
 * callables they hand to one helper, which picks the route. The local callable may run after the
 * proxy one has raised, so both work on the same request and the same output. Listing puts a step
 * in front: a module that sends its reads asks the serving process first and takes the common
 * route when that request fails. The path checks raise property_error instead of returning a
 * result code.
 */
#include "settings/store_server/store_access.h"

#include "event_routing/client.h"
#include "log/log_client.h"
#include "settings/messages/settings_request_data.h"
#include "settings/module/settings_module.h"
#include "settings/property_error.h"
#include "settings/storage/values/string_list.h"

namespace qel::settings {
namespace {

// Supplies the module's proxy holder and store server, so that an operation states just its proxy
// form and its local form. The local form can follow a proxy form that stopped halfway, so it must
// do the whole operation itself.
template <typename ViaProxy, typename Locally>
std::uint32_t dispatch(SettingsModule& module, ViaProxy&& via_proxy, Locally&& locally) {
  return DispatchToStore(module.GetServiceProxyHolder(), module.GetStoreServer(), std::forward<ViaProxy>(via_proxy),
                         std::forward<Locally>(locally));
}

}  // namespace

StoreRequest MakeStoreRequest(SettingsModule& module, const wchar_t* path_text) {
  return MakeStoreRequest(module, SettingsModuleBase::ToPropertyPath(path_text, true));
}

StoreRequest MakeStoreRequest(SettingsModule& module, const PropertyPath& path) {
  // Comes before the physical path lookup, so an unknown schema is reported as such and the lookup
  // is not asked about type 0.
  RequireKnownStoreType(path);
  return StoreRequest(path, module.Paths().GetPhysicalPath(path));
}

bool IsValuePresent(SettingsModule& module, const StoreRequest& request) {
  // Neither the proxy nor a store is asked about a type that has no store, for example type 7.
  if (!IsStoreType(request.GetStoreType())) return false;
  std::wstring text;
  // The plain text read is enough here, since just its result code counts and the text is dropped.
  if (integration_mode::HasLocalStores(module.GetIntegrationMode()))
    return module.GetStoreServer().ReadText(request, text) == 0;
  return ReadViaProxy(module, request, text) == 0;
}

std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::int32_t& out) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.ReadInt32(request, out); },
      [&](PropertyStoreServer& server) { return server.ReadInt32(request, out); });
}

std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::int64_t& out) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.ReadInt64(request, out); },
      [&](PropertyStoreServer& server) { return server.ReadInt64(request, out); });
}

// The two routes differ in quoting: the local server strips the quotes, so a stored ''raw'' gives
// 'raw', while the proxy's text is handed on unchanged.
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::wstring& out) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.ReadText(request, out); },
      [&](PropertyStoreServer& server) { return server.ReadTextUnquoted(request, out); });
}

std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<std::wstring>& out) {
  return dispatch(
      module,
      [&](IServiceProxy& proxy) {
        // IServiceProxy has no list read, so the list travels as one text and is split here:
        // proxy\;text;two gives "proxy;text" and "two".
        std::wstring text;
        const std::uint32_t result = proxy.ReadText(request, text);
        // These two results come with a value. After another result the caller's list keeps what
        // it held, instead of being replaced by the split of a meaningless text.
        if (result == 0 || result == result_code::from_built_in_defaults) out = SplitStringList(text);
        return result;
      },
      [&](PropertyStoreServer& server) { return server.ReadStringList(request, out); });
}

std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<std::uint8_t>& out) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.ReadBlob(request, out); },
      [&](PropertyStoreServer& server) { return server.ReadBlob(request, out); });
}

std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request, std::int32_t value) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.WriteInt32(request, value); },
      [&](PropertyStoreServer& server) { return server.Write(request, settings_lite::Value(value)); });
}

std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request, std::int64_t value) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.WriteInt64(request, value); },
      [&](PropertyStoreServer& server) { return server.Write(request, settings_lite::Value(value)); });
}

std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request, const std::wstring& value) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.WriteText(request, value); },
      [&](PropertyStoreServer& server) { return server.Write(request, settings_lite::Value(value)); });
}

std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request,
                            const std::vector<std::wstring>& value) {
  // Joining escapes a separator inside an item, so {"x;y", "z"} is sent as x\;y;z and the split on
  // the read side restores both items. The local server gets the list itself as a Value.
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.WriteText(request, JoinStringList(value)); },
      [&](PropertyStoreServer& server) { return server.Write(request, settings_lite::Value(value)); });
}

std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request,
                            const std::vector<std::uint8_t>& value) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.WriteBlob(request, value); },
      [&](PropertyStoreServer& server) { return server.Write(request, settings_lite::Value(value)); });
}

std::uint32_t DeleteViaProxy(SettingsModule& module, const StoreRequest& request) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.Delete(request); },
      [&](PropertyStoreServer& server) { return server.Delete(request); });
}

// A null text must be caught before WriteText, because that call would build a std::wstring from
// the null pointer, which is undefined. The local server takes the null itself.
std::uint32_t WriteTextOrDeleteViaProxy(SettingsModule& module, const StoreRequest& request, const wchar_t* text) {
  return dispatch(
      module,
      [&](IServiceProxy& proxy) {
        // The proxy has no delete-by-null: a null text is the proxy's delete.
        return text == nullptr ? proxy.Delete(request) : proxy.WriteText(request, text);
      },
      [&](PropertyStoreServer& server) { return server.WriteTextOrDelete(request, text); });
}

// The reach applies to the local server alone; the proxy's Enumerate has no parameter for it.
std::uint32_t EnumerateViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<PropertyPath>& out,
                                StoreReach reach) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.Enumerate(request, out); },
      [&](PropertyStoreServer& server) { return server.Enumerate(request, out, reach == StoreReach::existing_only); });
}

void RequireSubstitutedSection(std::wstring_view section) {
  if (section.empty()) throw exceptions::property_error(87, L"Property section cannot be empty");
  // The whole section is compared, so a wildcard inside a longer section is not caught here.
  if (section == kTaskWildcard || section == kProviderWildcard)
    throw exceptions::property_error(87, L"Property path should have its wildcards already substituted");
}

std::uint32_t SendEnumerateRequest(const PropertyPath& path, std::vector<PropertyPath>& out) {
  const EnumeratePropertiesInput input{path.GetText()};  // 4317 for an invalid path: nothing is sent
  RegisterRequestData<EnumeratePropertiesInput>();
  RegisterRequestData<EnumeratePropertiesOutput>();
  const auto reply = event_routing::SendTypedRequest<EnumeratePropertiesInput, EnumeratePropertiesOutput>(
      kEnumeratePropertiesRequest, input, event_routing::routing_parameters{});
  // With another status the reply's paths are dropped, and out stays as it was.
  if (reply.status == 0)
    for (const std::wstring& text : reply.paths) out.emplace_back(text);
  return reply.status;
}

std::uint32_t EnumerateStoreProperties(SettingsModule& module, const PropertyPath& path, std::vector<PropertyPath>& out,
                                       StoreReach reach) {
  // Built before the section check and before asking the serving process, so the request's own
  // checks apply even when the local stores are not needed in the end.
  const StoreRequest request(path, module.Paths().GetPhysicalPath(path));
  RequireSubstitutedSection(path.getSection());
  if (integration_mode::SendsReads(module.GetIntegrationMode())) {
    try {
      // Collected apart from out, so a request that fails leaves nothing behind and the local
      // listing is not mixed with a partial answer.
      std::vector<PropertyPath> answered;
      const std::uint32_t status = SendEnumerateRequest(path, answered);
      out.insert(out.end(), answered.begin(), answered.end());
      // An answer is final even when its status is not 0: the local stores are not listed as well.
      return status;
    } catch (const event_routing::request_was_not_processed&) {
      // Nobody serves the settings: this program's usual answer, so nothing is logged.
    } catch (const exceptions::error& failure) {
      if (failure.code() != 2250)
        log::LogException(log::level::error, QEL_LOG_SITE("settings", "7E2B41D9"), failure,
                          "Error enumerating properties");
    }
  }
  return EnumerateViaProxy(module, request, out, reach);
}

void RequireStoreInsideItsFolder(const PropertyPath& path) {
  if (!NamesAFile(path.GetStoreType())) return;
  const std::wstring_view store = path.getStore();
  if (store.find_first_of(L"\\:") != std::wstring_view::npos || store.find(L"..") != std::wstring_view::npos)
    throw exceptions::property_error(87, L"Illegal characters in path");
}

PropertyPath ParseOutsidePath(std::wstring_view text) {
  PropertyPath path(text);
  // Called for its check, not its text. Validity comes first, so a path with an empty store is
  // reported with 4317 and not with the folder check's 87.
  path.GetText();  // 4317 for an invalid path
  RequireStoreInsideItsFolder(path);
  return path;
}

}  // namespace qel::settings
