/*
 * Reads text and JSON out of holders, and makes new wide string data.
 */
#include "serialization/holders.h"

#include "root/text.h"

namespace qel::serialization {

const std::wstring* wstring_value_cast(const const_holder_ptr& holder, std::wstring& buffer) {
  if (const std::wstring* wide = data_cast<std::wstring>(holder)) return wide;
  const std::string* narrow = data_cast<std::string>(holder);
  if (!narrow) return nullptr;
  // Only this path writes the buffer, and the result then points to it, so the buffer must live as
  // long as the result is used.
  buffer = root::to_wide(*narrow);
  return &buffer;
}

const Json::Value* GetJsonValue(const const_holder_ptr& holder) { return data_cast<Json::Value>(holder); }

holder_ptr MakeWStringData(const std::wstring& text) {
  holder_ptr holder;
  std::wstring* value = make_data<std::wstring>(holder);
  if (!value) return nullptr;
  *value = text;
  return holder;
}

}  // namespace qel::serialization
