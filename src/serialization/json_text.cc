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
  if (!reader.parse(begin, end, parsed, false)) {
    throw exceptions::error("Invalid JSON data: {}", reader.getFormattedErrorMessages());
  }
  value = std::move(parsed);
}

#pragma GCC diagnostic pop

}  // namespace qel::serialization::detail
