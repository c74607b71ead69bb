// The one writer and the one reader of embedded JSON text ("json" data and Json::Value members).
#pragma once

#include <json/value.h>

#include <string>

namespace qel::serialization::detail {

// The compact text of the value followed by one line feed.
std::string write_json_text(const Json::Value& value);
// Parses the whole range without collecting comments; qel::exceptions::error
// "Invalid JSON data: {}" with the parser's report when it does not parse.
void read_json_text(const char* begin, const char* end, Json::Value& value);

}  // namespace qel::serialization::detail
