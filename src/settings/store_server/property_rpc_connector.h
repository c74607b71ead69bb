// A flat face of the store server for callers that cannot pass the settings module's own types:
// every argument is a store type number or a NUL-terminated wide text, every result a code. The
// caller has resolved the store to its physical location (a file, a registry key path, a memory
// store name); property paths, the read cache and the service proxy are bypassed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/paths/property_path.h"

namespace qel::settings {
class PropertyStoreServer;
}

namespace qel::settings::rpc {

// Each operation opens with the store request parts: the store type, the physical path, the
// section and (except Enumerate) the key. A null part or a null output is 87 before any store
// is used; the request's own checks (store type 0, an empty physical path, a carriage return or
// line feed) throw property_error 87. Otherwise the store server's result comes back unchanged.
class IPropertyRpcConnector {
 public:
  virtual ~IPropertyRpcConnector() = default;
  /* 1 */ virtual std::uint32_t GetInt32(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                         const wchar_t* key, std::int32_t* out) = 0;
  /* 2 */ virtual std::uint32_t GetInt64(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                         const wchar_t* key, std::int64_t* out) = 0;
  // At most size - 1 characters and a NUL; 122 with the cut text when it does not fit.
  /* 3 */ virtual std::uint32_t GetStringToBuffer(std::uint32_t store_type, const wchar_t* physical_path,
                                                  const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                                                  std::size_t size) = 0;
  /* 4 */ virtual std::uint32_t GetString(std::uint32_t store_type, const wchar_t* physical_path,
                                          const wchar_t* section, const wchar_t* key, std::wstring* out) = 0;
  // A null value deletes the key (the section when the key is empty).
  /* 5 */ virtual std::uint32_t SetString(std::uint32_t store_type, const wchar_t* physical_path,
                                          const wchar_t* section, const wchar_t* key, const wchar_t* value) = 0;
  /* 6 */ virtual std::uint32_t SetInt32(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                         const wchar_t* key, std::int32_t value) = 0;
  /* 7 */ virtual std::uint32_t SetInt64(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                         const wchar_t* key, std::int64_t value) = 0;
  /* 8 */ virtual std::uint32_t Delete(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                       const wchar_t* key) = 0;
  /* 9 */ virtual std::uint32_t Enumerate(std::uint32_t store_type, const wchar_t* physical_path,
                                          const wchar_t* section, std::vector<PropertyPath>* out) = 0;
  /* 10 */ virtual std::uint32_t GetBlob(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                         const wchar_t* key, std::vector<std::uint8_t>* out) = 0;
  // The bytes are copied.
  /* 11 */ virtual std::uint32_t SetBlob(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                         const wchar_t* key, const std::vector<std::uint8_t>* value) = 0;
};

class PropertyRpcConnector final : public IPropertyRpcConnector {
 public:
  explicit PropertyRpcConnector(PropertyStoreServer& server) : server_(server) {}

  std::uint32_t GetInt32(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                         const wchar_t* key, std::int32_t* out) override;
  std::uint32_t GetInt64(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                         const wchar_t* key, std::int64_t* out) override;
  std::uint32_t GetStringToBuffer(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                                  const wchar_t* key, wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetString(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                          const wchar_t* key, std::wstring* out) override;
  std::uint32_t SetString(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                          const wchar_t* key, const wchar_t* value) override;
  std::uint32_t SetInt32(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                         const wchar_t* key, std::int32_t value) override;
  std::uint32_t SetInt64(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                         const wchar_t* key, std::int64_t value) override;
  std::uint32_t Delete(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                       const wchar_t* key) override;
  std::uint32_t Enumerate(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                          std::vector<PropertyPath>* out) override;
  std::uint32_t GetBlob(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                        const wchar_t* key, std::vector<std::uint8_t>* out) override;
  std::uint32_t SetBlob(std::uint32_t store_type, const wchar_t* physical_path, const wchar_t* section,
                        const wchar_t* key, const std::vector<std::uint8_t>* value) override;

 private:
  PropertyStoreServer& server_;
};

}  // namespace qel::settings::rpc
