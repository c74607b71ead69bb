// The JSON conversion module's inner parts: per type name the converter pairs in registration
// order, each with its own reader/writer lock that a running conversion holds shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "root/recursive_shared_mutex.h"
#include "serialization/json_conversion_module.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/cancellation/registrations.h"

namespace qel::serialization::impl {

class JsonConvMap : public std::enable_shared_from_this<JsonConvMap> {
 public:
  struct conv_item {
    std::uint32_t id = 0;
    std::shared_ptr<threading::recursive_shared_mutex> lock;
    std::shared_ptr<data_to_json> to;      // null once unregistered
    std::shared_ptr<data_from_json> from;  // null once unregistered
  };

  // std::bad_weak_ptr when the map has no owner.
  std::shared_ptr<tasklib::keep_registered> Register(const std::string& type_name, const data_to_json& to,
                                                     const data_from_json& from);
  // The oldest live pair of the name, or null.
  std::shared_ptr<conv_item> Find(const std::string& type_name);
  // Sets `found` when a live pair wrote the value.
  Json::Value ConvertToJson(const std::string& type_name, const const_holder_ptr& data, bool& found);
  holder_ptr ConvertFromJson(const std::string& type_name, const Json::Value& data);

 private:
  std::shared_ptr<tasklib::keep_registered> CreateRegCookie(const std::string& type_name, std::uint32_t id);
  // Waits until the conversions running with the pair have finished.
  void Remove(const std::string& type_name, std::uint32_t id);

  threading::recursive_shared_mutex lock_;
  std::uint32_t last_id_ = 0;
  std::map<std::string, std::vector<std::shared_ptr<conv_item>>> items_;  // names compared byte by byte
};

class JsonConversionModule : public mi::Module<IJsonConversionModule>,
                             public std::enable_shared_from_this<JsonConversionModule> {
 public:
  // Registers the nineteen built-in pairs.
  JsonConversionModule();
  JsonConversionModule(const JsonConversionModule&) = delete;
  JsonConversionModule& operator=(const JsonConversionModule&) = delete;
  // Releases the built-in pairs, newest first, then the map.
  ~JsonConversionModule() override;

  std::shared_ptr<tasklib::keep_registered> RegisterConverter(const std::string& type_name, const data_to_json& to,
                                                              const data_from_json& from) override;
  Json::Value DataToJson(const const_holder_ptr& data) override;
  holder_ptr DataFromJson(const Json::Value& json, bool require_signature) override;
  Json::Value WrapJsonData(const std::string& type_name, Json::Value data) override;
  bool UnwrapJsonData(const Json::Value& json, std::string& type_name, Json::Value& data,
                      bool require_signature) override;

  const std::shared_ptr<JsonConvMap>& map() const { return map_; }

 private:
  template <typename T>
  void RegisterBuiltIn(const char* type_name);

  std::shared_ptr<JsonConvMap> map_;
  tasklib::registrations registrations_;
};

}  // namespace qel::serialization::impl
