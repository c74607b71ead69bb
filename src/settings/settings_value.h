// The settings value: one of the kinds a property can hold, by index 0 empty, 1 bool, 2 signed
// 32-bit, 3 signed 64-bit, 4 unsigned 32-bit, 5 unsigned 64-bit, 6 narrow text, 7 wide text,
// 8 list of wide texts, 9 byte blob, and the marker the defaults set. The settings storage
// builds on it (storage/values/value_conversions.h holds the other conversions).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qel::settings_lite {

using StringList = std::vector<std::wstring>;
using Blob = std::vector<std::uint8_t>;

class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t,
                               std::string, std::wstring, StringList, Blob>;

  Value() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::decay_t<T>, Value>)explicit Value(T&& value)
      : value_(std::forward<T>(value)) {}

  // The kind's index (0 for empty).
  std::size_t index() const noexcept { return value_.index(); }
  const Variant& variant() const noexcept { return value_; }
  // The default marker: set on every value the defaults store; copies keep it.
  bool is_default = false;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant value_;
};

Value make_uint64_value(std::uint64_t value);
Value make_string_list_value(StringList value);

// The value as wide text: a bool as "1" or "0", numbers in decimal, narrow text decoded as
// UTF-8, wide text as it is, a blob's bytes taken as UTF-16 little-endian units (an odd last
// byte is dropped). An empty value or a list has no text form: qel::exceptions::error 1804 with
// an empty message.
std::wstring to_wstring(const Value& value);

}  // namespace qel::settings_lite
