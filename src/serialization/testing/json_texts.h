// JSON texts in tests: written by the same writer the module uses, parsed without comments.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

namespace qel::serialization::testing {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline std::string fast_text(const Json::Value& value) { return Json::FastWriter().write(value); }

inline Json::Value parse_text(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value, false)) << text;
  return value;
}
#pragma GCC diagnostic pop

}  // namespace qel::serialization::testing
