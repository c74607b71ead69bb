// Moving payloads in and out of "json" data holding the JSON envelope, for peers that want JSON
// rather than a type's bytes. Missing or non-JSON payloads are reported by the result, never
// thrown; errors of the serialization modules pass through.
#pragma once

#include "serialization/data.h"

namespace qel::event_routing {

// The input's envelope as new "json" data. An empty input gives an empty output. False, output
// unchanged, when no "json" data can be made.
bool DataToJsonHolder(const serialization::const_holder_ptr& input, serialization::holder_ptr& output);
// The same; the output changes only when the conversion succeeded.
bool TryDataToJsonHolder(const serialization::const_holder_ptr& input, serialization::holder_ptr& output);
// The typed data that "json" input describes. An empty input gives an empty output; false for
// input that is not "json" data or that the JSON conversion module cannot read.
bool DataFromJsonHolder(const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
                        bool require_signature);
// Whether the payload needs a translation to cross as JSON: false for no data and for "json",
// "string" and "wstring" data, which cross unchanged.
bool NeedsCustomToJson(const serialization::const_holder_ptr& holder);

}  // namespace qel::event_routing
