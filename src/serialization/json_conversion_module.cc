/*
 * Converts held data to JSON envelopes and back with converter pairs listed by type name.
 * DataToJson finds the pair for the data's type name, runs it and wraps the result with signature,
 * type and data; DataFromJson opens an envelope and runs the pair its type names. Registering
 * returns a cookie whose release removes the pair again. The map's lock guards the lists and is
 * not held while a converter runs; each pair has its own lock, held shared during a conversion, so
 * that removal can wait for it.
 */
#include "serialization/json_conversion_module.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "lifetime/longevities.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "root/exceptions.h"
#include "serialization/json_conv_map.h"
#include "serialization/json_converters.h"

namespace qel::serialization {

namespace detail::json_conv {

std::shared_ptr<IJsonConversionModule> CreateJsonConversionModule() {
  using owner =
      mi::ModuleWrapper<impl::JsonConversionModule, IJsonConversionModule, &mi::detail::GetModuleLifetimeObject,
                        lifetime::longevity::serialization_module_owners, 1>;
  return owner::Acquire();
}

// The caller gets an owning pointer, so the module cannot go away during the call made through it.
// `checked` belongs to the caller and carries the result of the version check from one call to the
// next.
std::shared_ptr<IJsonConversionModule> checked_module(std::shared_ptr<IJsonConversionModule> module,
                                                      std::atomic<bool>& checked) {
  if (!module) throw exceptions::error("JSON Conversion Module already unloaded.");
  // An atomic flag: concurrent first calls may each check, and none reads a torn flag.
  mi::CheckInterfaceVersionOnce(*module, checked);
  return module;
}

}  // namespace detail::json_conv

std::shared_ptr<IJsonConversionModule> GetJsonConversionModule() {
  static std::atomic<bool> checked{false};
  std::shared_ptr<IJsonConversionModule> module;
  // A module already released makes lock() return null, and a destroyed accessor throws; both
  // leave `module` null, so checked_module reports the same error for either.
  try {
    module = JsonConversionModuleAccessor().GetInstance().lock();
  } catch (const lifetime::object_already_destroyed&) {
    // The accessor itself is gone at the end of the process: the module went before it.
  }
  return detail::json_conv::checked_module(std::move(module), checked);
}

Json::Value WrapJsonData(const std::string& type_name, Json::Value data) {
  return GetJsonConversionModule()->WrapJsonData(type_name, std::move(data));
}

namespace {

bool is_signature(const Json::Value& json) {
  const Json::Value* signature = detail::find_member(json, "signature");
  // The type test comes first because getString sets the two pointers only for a string.
  if (signature == nullptr || !signature->isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  signature->getString(&begin, &end);
  const std::size_t length = static_cast<std::size_t>(end - begin);
  // The length is compared as well, so a text that merely begins with the signature, or goes on
  // after a zero byte, does not match.
  return length == std::strlen(json_signature) && std::memcmp(begin, json_signature, length) == 0;
}

// The "type" text and the "data" member of an envelope, or null.
const Json::Value* envelope_data(const Json::Value& json, bool require_signature, const Json::Value*& type) {
  if (!json.isObject()) return nullptr;
  if (require_signature && !is_signature(json)) return nullptr;
  // `type` may be set even when the result is null, for example when "data" is missing, so callers
  // use it only after a result that is not null.
  type = detail::find_member(json, "type");
  if (type == nullptr || !type->isString()) return nullptr;
  return detail::find_member(json, "data");
}

}  // namespace

namespace detail {

// Accepts bare JSON or an envelope, whose signature is not required here. For type name "int32", a
// plain 5 is used as it is and an envelope of type "int32" gives its data, but an envelope of type
// "string" is refused. `json` ends up pointing either into the holder's data or at `unwrapped`, so
// both must outlive its use.
bool json_source(const const_holder_ptr& holder, const std::string& type_name, Json::Value& unwrapped,
                 const Json::Value*& json) {
  const Json::Value* value = GetJsonValue(holder);
  if (value == nullptr) return false;
  std::string envelope_type;
  if (GetJsonConversionModule()->UnwrapJsonData(*value, envelope_type, unwrapped, false)) {
    if (envelope_type != type_name) return false;
    json = &unwrapped;
  } else {
    json = value;
  }
  return true;
}

}  // namespace detail

namespace impl {

std::shared_ptr<tasklib::keep_registered> JsonConvMap::Register(const std::string& type_name, const data_to_json& to,
                                                                const data_from_json& from) {
  std::uint32_t id = 0;
  {
    // One exclusive lock covers both the new id and the list, so the ids in a list rise in
    // registration order. The first pair of a map gets 1.
    std::unique_lock guard(lock_);
    id = ++last_id_;
    auto item = std::make_shared<conv_item>();
    item->id = id;
    item->lock = std::make_shared<threading::recursive_shared_mutex>();
    item->to = std::make_shared<data_to_json>(to);
    item->from = std::make_shared<data_from_json>(from);
    items_[type_name].push_back(std::move(item));
  }
  return CreateRegCookie(type_name, id);
}

// Register appends, so the front is the oldest pair. The shared pointer keeps the pair's object
// alive after the map's lock is released, but the pair may be removed before the caller locks it;
// callers therefore test the function again under the pair's own lock.
std::shared_ptr<JsonConvMap::conv_item> JsonConvMap::Find(const std::string& type_name) {
  std::shared_lock guard(lock_);
  const auto found = items_.find(type_name);
  // Remove leaves an empty list behind under its name, so an empty list counts as not found.
  if (found == items_.end() || found->second.empty()) return nullptr;
  return found->second.front();
}

Json::Value JsonConvMap::ConvertToJson(const std::string& type_name, const const_holder_ptr& data, bool& found) {
  found = false;
  // Ends because Remove takes a pair off the list before clearing it: a pair found cleared cannot
  // be found a second time. The guard is released before `item` is replaced, while the lock it
  // refers to still exists.
  for (std::shared_ptr<conv_item> item = Find(type_name); item; item = Find(type_name)) {
    std::shared_lock guard(*item->lock);
    // Unset only while the pair is being removed: the next lookup finds the next pair or none.
    if (item->to) {
      // `found` is set after the converter returns, so it stays false if the converter throws. It
      // also tells a null the converter wrote from the null that means no pair.
      Json::Value json = (*item->to)(data);
      found = true;
      return json;
    }
  }
  return Json::Value();
}

holder_ptr JsonConvMap::ConvertFromJson(const std::string& type_name, const Json::Value& data) {
  for (std::shared_ptr<conv_item> item = Find(type_name); item; item = Find(type_name)) {
    std::shared_lock guard(*item->lock);
    if (item->from) return (*item->from)(data);
  }
  return nullptr;
}

std::shared_ptr<tasklib::keep_registered> JsonConvMap::CreateRegCookie(const std::string& type_name, std::uint32_t id) {
  // The cookie holds the map weakly: it does not keep the map alive, and releasing it after the
  // map has gone does nothing.
  std::weak_ptr<JsonConvMap> map = weak_from_this();
  if (map.expired()) throw std::bad_weak_ptr();
  // The cookie logs and swallows what the release throws.
  return tasklib::make_reg_cookie([map, type_name, id] {
    if (const std::shared_ptr<JsonConvMap> owner = map.lock()) owner->Remove(type_name, id);
  });
}

// Works in two steps: the pair leaves the list under the map's lock, and its own lock is taken
// only after that one is released. Waiting with both held would stop all lookups, and a running
// converter that looks up another pair would wait for this thread while this thread waits for it.
void JsonConvMap::Remove(const std::string& type_name, std::uint32_t id) {
  std::shared_ptr<conv_item> item;
  {
    std::unique_lock guard(lock_);
    const auto found = items_.find(type_name);
    if (found == items_.end()) return;
    auto& list = found->second;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->id == id) {
        // Moved out before the erase, because the pair's lock and functions are still needed
        // below.
        item = std::move(*it);
        list.erase(it);
        break;
      }
    }
  }
  if (!item) return;
  // Waits for the running conversions. A thread that converts with this very pair is refused with
  // the lock's error (the cookie logs it); the pair is no longer listed either way.
  std::unique_lock guard(*item->lock);
  // A thread that found the pair before it left the list may lock it only now; the empty functions
  // send it back to the lookup.
  item->to.reset();
  item->from.reset();
}

template <typename T>
void JsonConversionModule::RegisterBuiltIn(const char* type_name) {
  // The cookie is kept in registrations_, so the pair stays registered until the destructor clears
  // them.
  registrations_.add(RegisterConverter(type_name, DataToJsonLambda<T>(), DataFromJsonLambda<T>()));
}

// The map is made by make_shared because registering needs weak_from_this. The built-in pairs come
// first in their lists, so a pair registered later under "string", for example, is not used while
// the built-in one is there.
JsonConversionModule::JsonConversionModule() : map_(std::make_shared<JsonConvMap>()) {
  RegisterBuiltIn<std::vector<std::uint8_t>>("binary");
  registrations_.add(RegisterConverter("json", &reg_json_impl::ToJson, &reg_json_impl::FromJson));
  RegisterBuiltIn<std::string>("string");
  RegisterBuiltIn<std::wstring>("wstring");
  RegisterBuiltIn<bool>("bool");
  RegisterBuiltIn<char>("char");
  RegisterBuiltIn<short>("int16");
  RegisterBuiltIn<int>("int32");
  // The wire's 32-bit long is int here; this second pair serves only once the first has gone.
  RegisterBuiltIn<int>("int32");
  RegisterBuiltIn<std::int64_t>("int64");
  RegisterBuiltIn<signed char>("int8");
  RegisterBuiltIn<unsigned char>("uint8");
  RegisterBuiltIn<unsigned short>("uint16");
  RegisterBuiltIn<unsigned int>("uint32");
  RegisterBuiltIn<unsigned int>("uint32");
  RegisterBuiltIn<std::uint64_t>("uint64");
  RegisterBuiltIn<float>("float");
  RegisterBuiltIn<double>("double");
  RegisterBuiltIn<long double>("long double");
}

JsonConversionModule::~JsonConversionModule() {
  // Must come before the map is released: the cookies reach it through weak pointers and would
  // otherwise find nothing to remove from.
  registrations_.clear();
  map_.reset();
}

std::shared_ptr<tasklib::keep_registered> JsonConversionModule::RegisterConverter(const std::string& type_name,
                                                                                  const data_to_json& to,
                                                                                  const data_from_json& from) {
  return map_->Register(type_name, to, from);
}

Json::Value JsonConversionModule::DataToJson(const const_holder_ptr& data) {
  if (!data) return Json::Value();
  // JSON data that is already a signed envelope is returned unchanged, not wrapped twice. The
  // signature is required, so plain JSON that just happens to have "type" and "data" members is
  // wrapped as "json" data.
  if (const Json::Value* value = GetJsonValue(data)) {
    const Json::Value* type = nullptr;
    if (envelope_data(*value, true, type) != nullptr) return *value;
  }
  const IData* object = data->GetData();
  if (object == nullptr) return Json::Value();
  const std::string type_name = object->GetTypeName();
  bool found = false;
  Json::Value json = map_->ConvertToJson(type_name, data, found);
  // Without a pair the result is a bare null; a null that a converter wrote is wrapped like any
  // other value.
  if (!found) return Json::Value();
  return WrapJsonData(type_name, std::move(json));
}

holder_ptr JsonConversionModule::DataFromJson(const Json::Value& json, bool require_signature) {
  const Json::Value* type = nullptr;
  const Json::Value* data = envelope_data(json, require_signature, type);
  if (data == nullptr) return nullptr;
  // `type` is set and is a string whenever envelope_data gives a result. A type name without a
  // pair gives an empty holder.
  return map_->ConvertFromJson(type->asString(), *data);
}

// For "int32" and 5 the members are the signature text, "type": "int32" and "data": 5.
Json::Value JsonConversionModule::WrapJsonData(const std::string& type_name, Json::Value data) {
  Json::Value envelope(Json::objectValue);
  envelope["signature"] = json_signature;
  envelope["type"] = type_name;
  envelope["data"] = std::move(data);
  return envelope;
}

bool JsonConversionModule::UnwrapJsonData(const Json::Value& json, std::string& type_name, Json::Value& data,
                                          bool require_signature) {
  const Json::Value* type = nullptr;
  const Json::Value* found = envelope_data(json, require_signature, type);
  // On failure both outputs keep what they held before the call.
  if (found == nullptr) return false;
  type_name = type->asString();
  data = *found;
  return true;
}

Json::Value reg_json_impl::ToJson(const const_holder_ptr& holder) {
  const Json::Value* value = GetJsonValue(holder);
  return value ? *value : Json::Value();
}

holder_ptr reg_json_impl::FromJson(const Json::Value& json) {
  holder_ptr holder;
  // The new data comes from the binary serialization module under the name "json"; when it gives
  // none, the result is an empty holder.
  Json::Value* value = make_data<Json::Value>(holder);
  if (value == nullptr) return nullptr;
  *value = json;
  return holder;
}

}  // namespace impl

}  // namespace qel::serialization
