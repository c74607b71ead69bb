#include "serialization/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include "root/exceptions.h"

namespace qel::serialization::detail {

// The compact writer and the old reader are deprecated by the library, but their exact output and
// error reports are the format that other processes exchange.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::string write_json_text(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

void read_json_text(const char* begin, const char* end, Json::Value& value) {
  Json::Reader reader;
  Json::Value parsed;
  bool parsed_ok = false;
  try {
    parsed_ok = reader.parse(begin, end, parsed, false);
  } catch (const std::exception& e) {
    // The reader throws instead of reporting when the text nests too deep.
    throw exceptions::error("Invalid JSON data: {}", std::string(e.what()));
  }
  if (!parsed_ok) throw exceptions::error("Invalid JSON data: {}", reader.getFormattedErrorMessages());
  value = std::move(parsed);
}

#pragma GCC diagnostic pop

}  // namespace qel::serialization::detail
