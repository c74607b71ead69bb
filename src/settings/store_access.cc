/*
 * Builds store requests from property paths and runs reads, writes and enumerations on either the
 * service proxy or the module's own store server. Each ViaProxy function supplies one callable for
 * each side, and the choice is left to DispatchToStore. A caller first makes a StoreRequest, then
 * passes it on with an output or a text, and gets the chosen side's result code back.
 * ParseOutsidePath is a stricter way to obtain the path for such a request.
 */
#include "settings/store_access.h"

#include "settings/property_error.h"
#include "settings/settings_module.h"
#include "settings/storage/string_list.h"

namespace qel::settings {
namespace {

// Accepts 1 to 6 inclusive, so 0 and 7 are both refused.
bool is_store_type(StoreType type) {
  const auto number = static_cast<std::uint32_t>(type);
  return number >= 1 && number <= 6;
}

// The stores whose names become file names in the configured folders.
bool names_a_file(StoreType type) {
  return type == StoreType::Config || type == StoreType::Defaults || type == StoreType::ResConfig;
}

// Both callables must yield a result code, since whichever one runs supplies the return value.
template <typename ViaProxy, typename Locally>
std::uint32_t dispatch(SettingsModule& module, ViaProxy&& via_proxy, Locally&& locally) {
  return DispatchToStore(module.GetServiceProxyHolder(), module.GetStoreServer(), std::forward<ViaProxy>(via_proxy),
                         std::forward<Locally>(locally));
}

}  // namespace

StoreRequest MakeStoreRequest(SettingsModule& module, const wchar_t* path_text) {
  return MakeStoreRequest(module, SettingsModuleBase::ToPropertyPath(path_text, true));
}

// The store type is checked before the physical path is looked up, so the lookup runs only for a
// type that passed.
StoreRequest MakeStoreRequest(SettingsModule& module, const PropertyPath& path) {
  RequireKnownStoreType(path);
  return StoreRequest(path, module.Paths().GetPhysicalPath(path));
}

// Only result 0 counts as present: a read that ends in from_built_in_defaults gives false, as does
// any error. With ModeLocalStores set, the store server is asked directly and DispatchToStore is
// not involved.
bool IsValuePresent(SettingsModule& module, const StoreRequest& request) {
  if (!is_store_type(request.GetStoreType())) return false;
  std::wstring text;
  if (module.GetIntegrationMode() & ModeLocalStores) return module.GetStoreServer().ReadText(request, text) == 0;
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

// The local side reads through ReadTextUnquoted, while the proxy's text is handed on as it
// arrives.
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::wstring& out) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.ReadText(request, out); },
      [&](PropertyStoreServer& server) { return server.ReadTextUnquoted(request, out); });
}

// The proxy side reads the list as one text and splits it here; the store server returns a
// finished list.
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<std::wstring>& out) {
  return dispatch(
      module,
      [&](IServiceProxy& proxy) {
        std::wstring text;
        const std::uint32_t result = proxy.ReadText(request, text);
        // Built-in defaults also carry a usable text, so they are split too. On any other result
        // this branch leaves out untouched.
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

std::uint32_t WriteTextOrDeleteViaProxy(SettingsModule& module, const StoreRequest& request, const wchar_t* text) {
  return dispatch(
      module,
      [&](IServiceProxy& proxy) {
        // The proxy has no delete-by-null: a null text is the proxy's delete.
        return text == nullptr ? proxy.Delete(request) : proxy.WriteText(request, text);
      },
      [&](PropertyStoreServer& server) { return server.WriteTextOrDelete(request, text); });
}

std::uint32_t EnumerateViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<PropertyPath>& out) {
  return dispatch(
      module, [&](IServiceProxy& proxy) { return proxy.Enumerate(request, out); },
      [&](PropertyStoreServer& server) { return server.Enumerate(request, out); });
}

// Store types that don't name a file return at once, so a backslash stays legal in their names.
// For the others "app.v2" passes, while "a\b", "c:app" and "a..b" throw, because ".." is refused
// anywhere in the name.
void RequireStoreInsideItsFolder(const PropertyPath& path) {
  if (!names_a_file(path.GetStoreType())) return;
  const std::wstring_view store = path.getStore();
  if (store.find_first_of(L"\\:") != std::wstring_view::npos || store.find(L"..") != std::wstring_view::npos)
    throw exceptions::property_error(87, L"Illegal characters in path");
}

PropertyPath ParseOutsidePath(std::wstring_view text) {
  PropertyPath path(text);
  // Called only for its throw, before the store part is examined; the returned text is dropped.
  path.GetText();  // 4317 for an invalid path
  RequireStoreInsideItsFolder(path);
  return path;
}

}  // namespace qel::settings
