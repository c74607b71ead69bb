// The store access layer between the settings module's operations and its store server: turns
// paths into store requests, sends each store operation to the service proxy when one is usable
// (else, or when the proxy fails, to the local store server), answers whether a property has a
// stored value, and checks paths that come from other processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "root/exceptions.h"
#include "settings/paths/property_path.h"
#include "settings/store_server/property_store_server.h"
#include "settings/store_server/service_proxy.h"
#include "settings/store_server/store_request.h"

namespace qel::settings {

class SettingsModule;

// The proxy dispatch: through the proxy while it is usable, followed by TerminateStore, since
// another process serves the stores; locally when it is not, or when the proxy raised a
// qel::exceptions::error (then without TerminateStore).
template <typename ViaProxy, typename Locally>
std::uint32_t DispatchToStore(ServiceProxyHolder& holder, PropertyStoreServer& server, ViaProxy&& via_proxy,
                              Locally&& locally) {
  if (!holder.IsUsable()) return locally(server);
  std::uint32_t result = 0;
  try {
    result = via_proxy(holder.Get());
  } catch (const exceptions::error&) {
    return locally(server);
  }
  server.TerminateStore();
  return result;
}

// The path text parsed with the old-spelling rewrite, whatever the mode (null: property_error
// "nullptr may not be converted to PropertyPath"); then as below.
StoreRequest MakeStoreRequest(SettingsModule& module, const wchar_t* path_text);
// property_error 87 "Path schema points to an unknown store type" for type 0; the physical path
// from the store paths; the request's own checks.
StoreRequest MakeStoreRequest(SettingsModule& module, const PropertyPath& path);

// False for a store type outside 1 to 6. With local stores (mode bit 1) the store server's text
// read decides, otherwise the proxy dispatch of the text read: present means result 0, so a value
// that only the defaults hold is absent.
bool IsValuePresent(SettingsModule& module, const StoreRequest& request);

// Reads through the proxy dispatch. A list goes through the proxy as its list text.
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::int32_t& out);
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::int64_t& out);
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::wstring& out);
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<std::wstring>& out);
std::uint32_t ReadViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<std::uint8_t>& out);
// Writes through the proxy dispatch. A list goes through the proxy as its list text.
std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request, std::int32_t value);
std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request, std::int64_t value);
std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request, const std::wstring& value);
std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request,
                            const std::vector<std::wstring>& value);
std::uint32_t WriteViaProxy(SettingsModule& module, const StoreRequest& request,
                            const std::vector<std::uint8_t>& value);
// The key, or the whole section when the request has no key.
std::uint32_t DeleteViaProxy(SettingsModule& module, const StoreRequest& request);
// The text written, or (null text) the key or section deleted.
std::uint32_t WriteTextOrDeleteViaProxy(SettingsModule& module, const StoreRequest& request, const wchar_t* text);
// Which stores an operation may keep an accessor for: any it names, or, for requesters that may
// name any store (another process), only one that exists.
enum class StoreReach { any_store, existing_only };
std::uint32_t EnumerateViaProxy(SettingsModule& module, const StoreRequest& request, std::vector<PropertyPath>& out,
                                StoreReach reach = StoreReach::any_store);

// The wildcard sections that a caller must replace before a path reaches a store.
inline constexpr std::wstring_view kTaskWildcard = L"***TaskGUID***";
inline constexpr std::wstring_view kProviderWildcard = L"***ProviderINI***";

// The check of every write and of the enumeration: property_error 87 "Property section cannot be
// empty", or 87 "Property path should have its wildcards already substituted" for a section
// that still is one of the two wildcards.
void RequireSubstitutedSection(std::wstring_view section);

// The keys of the path's section as paths. The section is checked as above; a module that sends
// its reads (integration_mode::SendsReads) asks the serving process first and lists the local stores when
// nobody answers (not logged) or the request fails (logged unless its code is 2250).
std::uint32_t EnumerateStoreProperties(SettingsModule& module, const PropertyPath& path, std::vector<PropertyPath>& out,
                                       StoreReach reach = StoreReach::any_store);
// The client side of "app.settings.EnumerateProperties": property_error 4317 for an invalid
// path; the reply's status, and with status 0 its paths appended to `out`. Routing errors pass.
std::uint32_t SendEnumerateRequest(const PropertyPath& path, std::vector<PropertyPath>& out);

// Paths from other processes are outside input: a store of type 1, 2 or 6 names a file in the
// configured folders, so its name must hold no "\", ":" or "..", else property_error 87
// "Illegal characters in path".
void RequireStoreInsideItsFolder(const PropertyPath& path);
// A path text from another process: parsed without rewrite, valid (else property_error 4317
// "Path is not valid") and with its store inside its folder; checked before any store is used.
PropertyPath ParseOutsidePath(std::wstring_view text);

}  // namespace qel::settings
