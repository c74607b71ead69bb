// Conversions of a settings value to one requested kind, the comparison the accessors use before
// they announce a change, the byte form of each kind and the value text of the settings stores.
// Failures throw qel::exceptions::error: code 1804 with an empty message for a kind a conversion
// does not take, no code (-1) for parse, range and narrowing failures. Arguments are never
// changed; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_value.h"

namespace qel::settings_lite {

bool to_bool(const Value& value);
std::int32_t to_int32(const Value& value);
std::int64_t to_int64(const Value& value);
std::uint32_t to_uint32(const Value& value);
std::uint64_t to_uint64(const Value& value);
// Wide text as UTF-8, a blob's bytes as they are.
std::string to_string(const Value& value);
// (to_wstring is declared with the value.)
// A text is one item (a ";" does not split it); a blob is read as a multi-string.
StringList to_wstring_list(const Value& value);
// The byte form: numbers little-endian, wide text UTF-16LE, a list as a multi-string.
Blob to_blob(const Value& value);
// Converts `b` to the kind of `a` and compares; two empty values are equal. A failed
// conversion gives false. Not symmetric: int32 5 equals the text "05", not the reverse.
bool equals(const Value& a, const Value& b);

// Standard base64 with "=" padding.
std::wstring base64_encode(const Blob& bytes);

// The text without its carriage returns and line feeds: an ini store keeps a key and its value
// on one line.
std::wstring without_line_breaks(std::wstring_view text);

// The value text a store keeps: numbers in decimal (uint64 as its signed 64-bit reading), text
// without carriage returns and line feeds, a list joined as in qel::settings::JoinStringList, a
// blob as "BLOB:" and base64. Empty values and narrow text are not storable: error 50.
std::wstring to_value_text(const Value& value);
// The value a stored text stands for: "BLOB:" and base64 a blob (a rest that is not base64 of a
// length divisible by four gives an empty blob), anything else wide text as it is.
Value from_value_text(std::wstring_view text);

}  // namespace qel::settings_lite
