// JSON texts from other processes, as "json" data: read as typed values (bare or in an envelope)
// and as envelopes of registered types. Reading never crashes, keeps memory bounded and fails
// only with the readers' own errors; a value read once writes JSON that reads back to the same
// JSON.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "root/exceptions.h"
#include "serialization/json_converters.h"
#include "serialization/json_text.h"
#include "serialization/register_type.h"

namespace {

namespace ser = qel::serialization;

enum class phase : std::int32_t { before = 0, local = 1, finished = 4 };

ser::enum_json_names<phase> serialization_enum_names(phase) {
  return {"phase", {{phase::before, "before"}, {phase::local, "local"}, {phase::finished, "finished"}}};
}

struct handler {
  std::int32_t level = -1;
  std::string description;
  double seconds = 0;
  std::optional<phase> stage;
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(ser::json_member("pathLevel", self.level, -1),
                           ser::json_member("description", self.description),
                           ser::json_member("durationSec", self.seconds, 0.0), ser::json_member("phase", self.stage));
  }
};

using numbers = std::tuple<bool, char, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                           std::uint16_t, std::uint32_t, std::uint64_t, float, double, long double>;
using texts = std::tuple<std::string, std::wstring, std::vector<std::uint8_t>, Json::Value>;
using compounds =
    std::tuple<std::pair<std::optional<std::int32_t>, std::vector<std::wstring>>, decltype(std::ignore), std::tuple<>>;
// Records and enumerations have no binary form here: read only as typed values.
using records =
    std::tuple<handler, std::vector<handler>, std::vector<std::optional<phase>>, phase, const decltype(std::ignore)>;

ser::holder_ptr json_holder(const Json::Value& json) {
  ser::holder_ptr holder;
  *ser::make_data<Json::Value>(holder) = json;
  return holder;
}

// Reads T out of the "json" data; what was read writes JSON that reads back to the same JSON.
template <typename T>
void read_as(const ser::holder_ptr& holder, const std::string& type_name) {
  T value{};
  if (!ser::DataFromJson(holder, type_name, value)) return;
  const Json::Value written = ser::ToJson(value);
  T again{};
  if (!ser::DataFromJson(json_holder(written), type_name, again)) std::abort();
  if (ser::ToJson(again) != written) std::abort();
}

// Envelopes of registered types: a holder read from one converts back into an envelope of its
// type that reads again. ("json" data holding an envelope gives back that envelope, whatever it
// names.)
void read_envelope(const Json::Value& json, bool require_signature) {
  const std::shared_ptr<ser::IJsonConversionModule> module = ser::GetJsonConversionModule();
  ser::holder_ptr holder;
  try {
    holder = module->DataFromJson(json, require_signature);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const Json::LogicError&) {
    return;  // a number beyond the 64-bit conversions
  }
  if (!holder || json["type"] == "json") return;
  const Json::Value envelope = module->DataToJson(holder);
  if (envelope.isNull() || envelope["type"] != json["type"]) std::abort();
  if (!module->DataFromJson(envelope, true)) std::abort();
}

void register_types() {
  ser::register_type_for_run<numbers>();
  ser::register_type_for_run<texts>();
  ser::register_type_for_run<compounds>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (register_types(), true);
  (void)registered;
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value json;
  try {
    ser::detail::read_json_text(text, text + size, json);
  } catch (const qel::exceptions::error&) {
    return 0;
  }
  const ser::holder_ptr holder = json_holder(json);
  read_as<numbers>(holder, ser::type_name<numbers>());
  read_as<texts>(holder, ser::type_name<texts>());
  read_as<compounds>(holder, ser::type_name<compounds>());
  read_as<records>(holder, "struct records");
  read_as<std::tuple<>>(holder, ser::type_name<std::tuple<>>());
  read_as<std::tuple<std::string>>(holder, ser::type_name<std::tuple<std::string>>());
  read_envelope(json, false);
  read_envelope(json, true);
  return 0;
}
