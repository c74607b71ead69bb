// JSON checked with jq, the independent JSON processor: the value is written to a file of the
// sandbox and jq's compact output of the filter comes back (one line per result).
#pragma once

#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>

#include "sandbox.h"

namespace qel::event_routing::rpc::testing {

inline std::string jq_text(const std::string& json_text, const std::string& filter) {
  const std::string path = qel::test::write_file(qel::test::sandbox_path("jq_input.json"), json_text);
  int status = -1;
  std::string out = qel::test::run_command("jq -c '" + filter + "' " + path, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

inline std::string jq(const Json::Value& value, const std::string& filter) {
  Json::StreamWriterBuilder writer;
  return jq_text(Json::writeString(writer, value), filter);
}

}  // namespace qel::event_routing::rpc::testing
