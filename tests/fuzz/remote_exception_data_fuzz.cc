// The error value of a request or snowball call from another process, remote_exception_data,
// in its binary form (the first byte even) and its JSON form (odd). Reading never crashes and
// fails only with the readers' own errors; a chain read once writes a form that reads back to
// the same form.
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/rpc/wire/remote_data.h"
#include "root/exceptions.h"
#include "serialization/json_text.h"

namespace {

namespace er = qel::event_routing;
using blob = std::vector<std::uint8_t>;

blob written(const er::remote_exception_data& data) {
  blob bytes;
  qel::serialization::out_blob_stream stream(bytes);
  er::WriteRemoteExceptionData(stream, data);
  stream.finish();
  return bytes;
}

void binary(const blob& input) {
  er::remote_exception_data data;
  try {
    qel::serialization::in_blob_ref_stream stream(input);
    er::ReadRemoteExceptionData(stream, data);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const std::runtime_error&) {
    return;  // the blob ends early
  }
  const blob first = written(data);
  er::remote_exception_data again;
  qel::serialization::in_blob_ref_stream stream(first);
  er::ReadRemoteExceptionData(stream, again);
  if (written(again) != first) std::abort();
}

void json(const char* text, std::size_t size) {
  Json::Value value;
  er::remote_exception_data data;
  try {
    qel::serialization::detail::read_json_text(text, text + size, value);
    er::FromJson(value, data);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const Json::Exception&) {
    return;  // a negative code fails in the library's unsigned conversion
  }
  const std::string first = Json::FastWriter().write(er::ToJson(data));
  Json::Value reparsed;
  qel::serialization::detail::read_json_text(first.data(), first.data() + first.size(), reparsed);
  er::remote_exception_data again;
  er::FromJson(reparsed, again);
  if (Json::FastWriter().write(er::ToJson(again)) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    binary(blob(data + 1, data + size));
  } else {
    json(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  return 0;
}
