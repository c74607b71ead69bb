// The description of an exception that happened in another process: a chain of (type, message,
// code) records, the top one first. The RPC bridge builds and carries it.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qel::event_routing {

struct remote_exception_data {
  static constexpr const char* serialization_type_text = "struct qel::event_routing::remote_exception_data";

  remote_exception_data() = default;
  // Copies the whole chain.
  remote_exception_data(const remote_exception_data& other);
  remote_exception_data& operator=(const remote_exception_data& other);
  remote_exception_data(remote_exception_data&&) noexcept = default;
  remote_exception_data& operator=(remote_exception_data&&) noexcept = default;
  // Frees the chain link by link, so that a long chain does not recurse.
  ~remote_exception_data();

  std::string exceptionType;  // as the run-time type information names it
  std::string message;
  std::int32_t code = -1;  // -1: none
  std::unique_ptr<remote_exception_data> nestedException;
};

// {"exceptionType", "message", "code" (unsigned 32-bit), "nestedException" (object or null)},
// down the whole chain.
Json::Value ToJson(const remote_exception_data& value);
// A value that is not an object reads as one whose members are all null. The type and the message
// must be strings; a null code reads as -1; a null "nestedException" ends the chain and frees
// what the target held below it. A failed read leaves the target partly filled.
void FromJson(const Json::Value& json, remote_exception_data& value);

}  // namespace qel::event_routing
