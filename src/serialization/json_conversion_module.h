// The JSON conversion module: per data type name the converter pairs that turn a holder into JSON
// and back, and the envelope {"signature", "type", "data"} that names the type of a converted value.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::serialization {

// The fixed member "signature" of every envelope, compared byte for byte.
inline constexpr const char* json_signature = "9A72A4B6-3419-4C56-81AD-866403B280F6";

using data_to_json = std::function<Json::Value(const const_holder_ptr&)>;
using data_from_json = std::function<holder_ptr(const Json::Value&)>;

class IJsonConversionModule : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IJsonConversionModule>) const { return 3; }
  // Several pairs may be registered under one name; the oldest one still registered is used.
  virtual std::shared_ptr<tasklib::keep_registered> RegisterConverter(const std::string& type_name,
                                                                      const data_to_json& to,
                                                                      const data_from_json& from) = 0;
  // The envelope of the data; JSON null for an empty holder or a type without a converter. "json"
  // data that already holds an envelope comes back as it is.
  virtual Json::Value DataToJson(const const_holder_ptr& data) = 0;
  // Empty for anything but an envelope of a type with a converter; the converter's errors pass.
  virtual holder_ptr DataFromJson(const Json::Value& json, bool require_signature) = 0;
  virtual Json::Value WrapJsonData(const std::string& type_name, Json::Value data) = 0;
  // On failure the outputs stay as they were.
  virtual bool UnwrapJsonData(const Json::Value& json, std::string& type_name, Json::Value& data,
                              bool require_signature) = 0;
};

// The module's WrapJsonData.
Json::Value WrapJsonData(const std::string& type_name, Json::Value data);

namespace detail::json_conv {
// The check of GetJsonConversionModule: the versions once per `checked` flag; the unloaded
// error for a missing module.
std::shared_ptr<IJsonConversionModule> checked_module(std::shared_ptr<IJsonConversionModule> module,
                                                      std::atomic<bool>& checked);
}  // namespace detail::json_conv

}  // namespace qel::serialization
