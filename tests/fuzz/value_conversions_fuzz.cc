// Settings values from any bytes: every conversion of a narrow text, a wide text and a blob, the
// comparison and the stored value text either succeed or throw the framework's error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "root/exceptions.h"
#include "root/text.h"
#include "settings/storage/values/value_conversions.h"

namespace {

using qel::settings_lite::Value;

void convert_all(const Value& value) {
  const auto guarded = [](auto convert) {
    try {
      convert();
    } catch (const qel::exceptions::error&) {
    }
  };
  guarded([&] { qel::settings_lite::to_bool(value); });
  guarded([&] { qel::settings_lite::to_int32(value); });
  guarded([&] { qel::settings_lite::to_int64(value); });
  guarded([&] { qel::settings_lite::to_uint32(value); });
  guarded([&] { qel::settings_lite::to_uint64(value); });
  guarded([&] { qel::settings_lite::to_string(value); });
  guarded([&] { qel::settings_lite::to_wstring(value); });
  guarded([&] { qel::settings_lite::to_wstring_list(value); });
  guarded([&] { qel::settings_lite::to_blob(value); });
  guarded([&] { qel::settings_lite::from_value_text(qel::settings_lite::to_value_text(value)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Value narrow{std::string(bytes)};
  const Value blob{qel::settings_lite::Blob(data, data + size)};
  const Value wide{qel::root::from_utf16le(bytes.substr(0, size & ~std::size_t{1}))};
  for (const Value* value : {&narrow, &blob, &wide}) {
    convert_all(*value);
    qel::settings_lite::equals(*value, narrow);
    qel::settings_lite::equals(wide, *value);
  }
  const auto& text = std::get<std::wstring>(wide.variant());
  convert_all(qel::settings_lite::from_value_text(text));
  // A blob read as a list and written again gives the same list.
  const auto list = qel::settings_lite::to_wstring_list(blob);
  if (qel::settings_lite::to_wstring_list(Value(qel::settings_lite::to_blob(Value(list)))) != list) __builtin_trap();
  return 0;
}
