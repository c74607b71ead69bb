#include "settings/dispatcher/property_dispatcher.h"

#include <optional>
#include <shared_mutex>
#include <utility>

#include "event_routing/client.h"
#include "root/format.h"
#include "settings/messages/settings_request_data.h"
#include "settings/module/settings_module.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/values/value_conversions.h"
#include "settings/store_server/property_store_server.h"
#include "settings/store_server/store_access.h"

namespace qel::settings {
namespace {

using settings_lite::Value;

// Per output type: the request a client sends, the store server's read and the cache's value.
template <typename T>
struct read_kind;

template <>
struct read_kind<std::int32_t> {
  using reply = GetPropertyOrDefaultInt32Output;
  static constexpr const char* request = kGetPropertyOrDefaultInt32Request;
  static std::int32_t from(const Value& value) { return settings_lite::to_int32(value); }
  static std::uint32_t read(PropertyStoreServer& server, const StoreRequest& r, std::int32_t& out, bool* exists) {
    return server.ReadInt32(r, out, exists);
  }
};

template <>
struct read_kind<std::int64_t> {
  using reply = GetPropertyOrDefaultInt64Output;
  static constexpr const char* request = kGetPropertyOrDefaultInt64Request;
  static std::int64_t from(const Value& value) { return settings_lite::to_int64(value); }
  static std::uint32_t read(PropertyStoreServer& server, const StoreRequest& r, std::int64_t& out, bool* exists) {
    return server.ReadInt64(r, out, exists);
  }
};

template <>
struct read_kind<std::wstring> {
  using reply = GetPropertyOrDefaultStringOutput;
  static constexpr const char* request = kGetPropertyOrDefaultStringRequest;
  static std::wstring from(const Value& value) { return settings_lite::to_wstring(value); }
  static std::uint32_t read(PropertyStoreServer& server, const StoreRequest& r, std::wstring& out, bool* exists) {
    return server.ReadText(r, out, exists);
  }
};

template <>
struct read_kind<std::vector<std::wstring>> {
  using reply = GetPropertyOrDefaultStringVectorOutput;
  static constexpr const char* request = kGetPropertyOrDefaultStringVectorRequest;
  static std::vector<std::wstring> from(const Value& value) { return ToStringList(value); }
  static std::uint32_t read(PropertyStoreServer& server, const StoreRequest& r, std::vector<std::wstring>& out,
                            bool* exists) {
    return server.ReadStringList(r, out, exists);
  }
};

template <>
struct read_kind<std::vector<std::uint8_t>> {
  using reply = GetPropertyOrDefaultBlobOutput;
  static constexpr const char* request = kGetPropertyOrDefaultBlobRequest;
  static std::vector<std::uint8_t> from(const Value& value) { return settings_lite::to_blob(value); }
  static std::uint32_t read(PropertyStoreServer& server, const StoreRequest& r, std::vector<std::uint8_t>& out,
                            bool* exists) {
    return server.ReadBlob(r, out, exists);
  }
};

bool has_store_section_and_key(const PropertyPath& path) {
  return !path.getStore().empty() && !path.getSection().empty() && !path.getKey().empty();
}

// Whether a read's status lets the fallback key answer: the property is not in the store, the
// store answered from its defaults, or the store's value does not convert to this read's kind
// (1804, or the conversion's error without a code). Any other status is the store's failure.
bool falls_back(std::uint32_t status) {
  constexpr std::uint32_t kInvalidDatatype = 1804;
  return status == result_code::not_found || status == result_code::from_built_in_defaults ||
         status == kInvalidDatatype || status == result_code::unexpected;
}

}  // namespace

std::uint32_t PropertyDispatcher::Read(const PropertyPath& path, std::int32_t& out) {
  return ReadTyped(path, out, false);
}
std::uint32_t PropertyDispatcher::Read(const PropertyPath& path, std::int64_t& out) {
  return ReadTyped(path, out, false);
}
std::uint32_t PropertyDispatcher::Read(const PropertyPath& path, std::wstring& out) {
  return ReadTyped(path, out, false);
}
std::uint32_t PropertyDispatcher::Read(const PropertyPath& path, std::vector<std::wstring>& out) {
  return ReadTyped(path, out, false);
}
std::uint32_t PropertyDispatcher::Read(const PropertyPath& path, std::vector<std::uint8_t>& out) {
  return ReadTyped(path, out, false);
}
std::uint32_t PropertyDispatcher::ReadForPeer(const PropertyPath& path, std::int32_t& out) {
  return ReadTyped(path, out, true);
}
std::uint32_t PropertyDispatcher::ReadForPeer(const PropertyPath& path, std::int64_t& out) {
  return ReadTyped(path, out, true);
}
std::uint32_t PropertyDispatcher::ReadForPeer(const PropertyPath& path, std::wstring& out) {
  return ReadTyped(path, out, true);
}
std::uint32_t PropertyDispatcher::ReadForPeer(const PropertyPath& path, std::vector<std::wstring>& out) {
  return ReadTyped(path, out, true);
}
std::uint32_t PropertyDispatcher::ReadForPeer(const PropertyPath& path, std::vector<std::uint8_t>& out) {
  return ReadTyped(path, out, true);
}

template <typename T>
std::uint32_t PropertyDispatcher::ReadTyped(const PropertyPath& path, T& out, bool for_peer) {
  if (integration_mode::SendsReads(module_.GetIntegrationMode())) return SendRead(path, out);
  std::uint32_t status = result_code::not_found;
  std::optional<std::uint64_t> generation;
  if (LookUpCache(path, out, status, generation)) return status;
  std::uint32_t tag = source_tag::not_found;
  bool store_exists = true;
  status = LookUpKey(path, L"{}.{}.const", source_tag::override_key, tag, out);
  if (status == result_code::not_found) {
    status = ReadLocation(path, out, for_peer ? &store_exists : nullptr);
    if (status == 0) tag = source_tag::store;
  }
  // Mended: a store that failed (a file it cannot read, a link it does not follow, no right) was
  // answered by the fallback key, or "not found" without one, so that the program ran on its
  // defaults and nobody was told. A failure is the answer now, and nothing is cached for it.
  if (status != 0 && falls_back(status)) {
    const std::uint32_t before = status;
    status = LookUpKey(path, L"{}.{}", source_tag::fallback_key, tag, out);
    // Without a fallback value, the value the store's defaults gave (already in `out`) stands.
    if (status != 0 && before == result_code::from_built_in_defaults) {
      status = 0;
      tag = source_tag::defaults;
    }
  }
  // A store that does not exist has nobody to report it when it comes: nothing is cached for it.
  if (store_exists) UpdateCache(path, out, status, tag, generation);
  return status;
}

// The path's text is sent (an invalid path is refused with 4317, so nothing is sent); the reply's
// value is taken only with status 0.
template <typename T>
std::uint32_t PropertyDispatcher::SendRead(const PropertyPath& path, T& out) {
  using reply_type = typename read_kind<T>::reply;
  const GetPropertyOrDefaultInput input{path.GetText()};
  RegisterRequestData<GetPropertyOrDefaultInput>();
  RegisterRequestData<reply_type>();
  reply_type reply = event_routing::SendTypedRequest<GetPropertyOrDefaultInput, reply_type>(
      read_kind<T>::request, input, event_routing::routing_parameters{});
  if (reply.status == 0) out = std::move(reply.value);
  return reply.status;
}

template <typename T>
bool PropertyDispatcher::LookUpCache(const PropertyPath& path, T& out, std::uint32_t& status,
                                     std::optional<std::uint64_t>& generation) {
  if (!IsCachedAndWatchedType(path.GetStoreType())) return false;
  std::shared_lock guard(cache_lock_);
  if (cache_ == nullptr) return false;
  std::optional<Value> value;
  std::uint32_t tag = source_tag::not_found;
  if (cache_->Get(path, value, tag) != 0) {
    generation = cache_->Generation();
    return false;
  }
  if (value) {
    out = read_kind<T>::from(*value);
    status = 0;
  }  // else known to be missing: status stays 3
  return true;
}

// Mended: a failed read (a value that does not convert to this read's kind, a store error) was
// cached as a missing property, so that a later read of another kind answered 3. Only a value
// and a property found nowhere are cached, and only while no change came after the store read.
template <typename T>
void PropertyDispatcher::UpdateCache(const PropertyPath& path, const T& out, std::uint32_t status, std::uint32_t tag,
                                     std::optional<std::uint64_t> generation) {
  if (status != 0 && status != result_code::not_found) return;
  if (!generation) return;
  std::shared_lock guard(cache_lock_);
  if (cache_ == nullptr) return;
  cache_->PutIfUnchanged(path, status == 0 ? std::optional<Value>(Value(out)) : std::nullopt, tag, *generation);
}

template <typename T>
std::uint32_t PropertyDispatcher::LookUpKey(const PropertyPath& path, std::wstring_view section_format,
                                            std::uint32_t found_tag, std::uint32_t& tag, T& out) {
  if (path.GetStoreType() != StoreType::Config) return result_code::not_found;
  const std::optional<PropertyPath> secondary = module_.Paths().GetSecondaryStoreOpt();
  if (!secondary) return result_code::not_found;
  const std::string section = root::format(section_format, path.getStore(), path.getSection());
  const PropertyPath key_path(secondary->GetStoreType(), secondary->getStore(), root::to_wide(section), path.getKey());
  const std::uint32_t status = ReadLocation(key_path, out);
  if (status == 0) tag = found_tag;
  return status;
}

template <typename T>
std::uint32_t PropertyDispatcher::ReadLocation(const PropertyPath& path, T& out, bool* store_exists) {
  std::wstring physical = module_.Paths().GetPhysicalPath(path);
  if (physical.starts_with(kNoPhysicalStore)) return result_code::not_found;
  if (!has_store_section_and_key(path)) return result_code::invalid_argument;
  const StoreRequest request(path, std::move(physical));
  if (integration_mode::HasLocalStores(module_.GetIntegrationMode()))
    return read_kind<T>::read(module_.GetStoreServer(), request, out, store_exists);
  return ReadViaProxy(module_, request, out);
}

}  // namespace qel::settings
