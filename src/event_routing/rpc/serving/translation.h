// "event_routing.translate_bin_to_json": a value given as its type name and binary bytes, turned
// into its JSON form by the data types registered in this process; and the two data types of the
// request, which the RPC module registers once per process.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "serialization/data.h"

namespace qel::event_routing::rpc {

inline constexpr const char* kTranslateBinToJsonPath = "event_routing.translate_bin_to_json";

// The input: a type name and the value's bytes.
using bin_to_json_input = std::tuple<std::string, std::vector<std::uint8_t>>;
// The output: a JSON value (null when the type is unknown here).
using json_value_answer = std::pair<Json::Value, std::tuple<decltype(std::ignore), decltype(std::ignore)>>;

namespace impl {
// Registers the two types with the serialization modules, each once per process.
void RegisterTranslationTypes();

// The request handler. Input of another type (or none): not handled. JSON input is the tuple's
// JSON (inside an envelope of the tuple's type, or bare); its reader's errors leave the handler,
// as does data_type_not_registered when the answer type has no creator.
bool TranslateBinToJson(const std::string& path, const serialization::const_holder_ptr& input,
                        serialization::holder_ptr& output, serialization::holder_ptr& error,
                        const routing_parameters& parameters);
}  // namespace impl

}  // namespace qel::event_routing::rpc
