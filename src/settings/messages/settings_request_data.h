// The data of the settings requests: what a client process sends to the process that serves the
// settings, and what comes back. Each structure travels in binary form only (no JSON form), as
// its members one after the other under its fixed type text; a reply holds the value and the
// status of the serving side's read (0 success, else a settings error code).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "serialization/data_types.h"
#include "serialization/register_type.h"

namespace qel::settings {

// The request paths.
inline constexpr const char* kGetPropertyOrDefaultInt32Request = "app.settings.GetPropertyOrDefaultInt32";
inline constexpr const char* kGetPropertyOrDefaultInt64Request = "app.settings.GetPropertyOrDefaultInt64";
inline constexpr const char* kGetPropertyOrDefaultStringRequest = "app.settings.GetPropertyOrDefaultString";
inline constexpr const char* kGetPropertyOrDefaultStringVectorRequest = "app.settings.GetPropertyOrDefaultStringVector";
inline constexpr const char* kGetPropertyOrDefaultBlobRequest = "app.settings.GetPropertyOrDefaultBlob";
inline constexpr const char* kEnumeratePropertiesRequest = "app.settings.EnumerateProperties";

struct GetPropertyOrDefaultInput {
  static constexpr const char* serialization_type_text = "struct qel::settings::GetPropertyOrDefaultInput";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.path);
  }
  bool operator==(const GetPropertyOrDefaultInput&) const = default;

  std::wstring path;  // the full text of a property path
};

struct GetPropertyOrDefaultInt32Output {
  static constexpr const char* serialization_type_text = "struct qel::settings::GetPropertyOrDefaultInt32Output";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.value, self.status);
  }
  bool operator==(const GetPropertyOrDefaultInt32Output&) const = default;

  std::int32_t value = 0;
  std::uint32_t status = 0;
};

struct GetPropertyOrDefaultInt64Output {
  static constexpr const char* serialization_type_text = "struct qel::settings::GetPropertyOrDefaultInt64Output";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.value, self.status);
  }
  bool operator==(const GetPropertyOrDefaultInt64Output&) const = default;

  std::int64_t value = 0;
  std::uint32_t status = 0;
};

struct GetPropertyOrDefaultStringOutput {
  static constexpr const char* serialization_type_text = "struct qel::settings::GetPropertyOrDefaultStringOutput";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.value, self.status);
  }
  bool operator==(const GetPropertyOrDefaultStringOutput&) const = default;

  std::wstring value;
  std::uint32_t status = 0;
};

struct GetPropertyOrDefaultStringVectorOutput {
  static constexpr const char* serialization_type_text = "struct qel::settings::GetPropertyOrDefaultStringVectorOutput";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.value, self.status);
  }
  bool operator==(const GetPropertyOrDefaultStringVectorOutput&) const = default;

  std::vector<std::wstring> value;
  std::uint32_t status = 0;
};

struct GetPropertyOrDefaultBlobOutput {
  static constexpr const char* serialization_type_text = "struct qel::settings::GetPropertyOrDefaultBlobOutput";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.value, self.status);
  }
  bool operator==(const GetPropertyOrDefaultBlobOutput&) const = default;

  std::vector<std::uint8_t> value;
  std::uint32_t status = 0;
};

struct EnumeratePropertiesInput {
  static constexpr const char* serialization_type_text = "struct qel::settings::EnumeratePropertiesInput";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.path);
  }
  bool operator==(const EnumeratePropertiesInput&) const = default;

  std::wstring path;  // the property path text to enumerate under
};

struct EnumeratePropertiesOutput {
  static constexpr const char* serialization_type_text = "struct qel::settings::EnumeratePropertiesOutput";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.paths, self.status);
  }
  bool operator==(const EnumeratePropertiesOutput&) const = default;

  std::vector<std::wstring> paths;  // one full property path text per property found
  std::uint32_t status = 0;
};

// Registers T with the binary serialization module (no JSON converter) once per process; a
// second caller waits until the first registration is complete.
template <typename T>
void RegisterRequestData() {
  static std::once_flag once;
  std::call_once(once, [] { serialization::register_type<T, 0>(serialization::ModuleTypeRegistrations()); });
}

}  // namespace qel::settings

// Each structure's data is created under its type text, and its users register it themselves
// (binary only), so event routing's typed helpers leave its registration to them.
#define QEL_SETTINGS_REQUEST_DATA(value_type)                                \
  template <>                                                                \
  struct qel::serialization::data_class<value_type> {                        \
    using type = SerializableData<value_type>;                               \
    static constexpr const char* name = value_type::serialization_type_text; \
  }
QEL_SETTINGS_REQUEST_DATA(qel::settings::GetPropertyOrDefaultInput);
QEL_SETTINGS_REQUEST_DATA(qel::settings::GetPropertyOrDefaultInt32Output);
QEL_SETTINGS_REQUEST_DATA(qel::settings::GetPropertyOrDefaultInt64Output);
QEL_SETTINGS_REQUEST_DATA(qel::settings::GetPropertyOrDefaultStringOutput);
QEL_SETTINGS_REQUEST_DATA(qel::settings::GetPropertyOrDefaultStringVectorOutput);
QEL_SETTINGS_REQUEST_DATA(qel::settings::GetPropertyOrDefaultBlobOutput);
QEL_SETTINGS_REQUEST_DATA(qel::settings::EnumeratePropertiesInput);
QEL_SETTINGS_REQUEST_DATA(qel::settings::EnumeratePropertiesOutput);
#undef QEL_SETTINGS_REQUEST_DATA
