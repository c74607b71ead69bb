// The result of an ask to resend as another process might hand it over: the first byte picks the
// binary form (the rest are its bytes) or the JSON form (the rest is its text). Nothing crashes;
// a form that reads gives a value that is written and read back unchanged; bytes that do not read
// fail with the input stream's error, JSON with qel::exceptions::error (a negative "result" with
// the JSON library's own unsigned-conversion error).
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "event_routing/rpc/resending/resend_result.h"
#include "root/exceptions.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"

namespace {

namespace rpc = qel::event_routing::rpc;
namespace serialization = qel::serialization;
using rpc::event::ask_to_resend_to_me_result;

void binary(const std::uint8_t* bytes, std::size_t size) {
  const serialization::holder_ptr holder =
      serialization::GetBinSerializationModule()->CreateData(ask_to_resend_to_me_result::serialization_type_text);
  if (!holder) std::abort();
  holder->GetData()->SetSerializedData(bytes, size);
  ask_to_resend_to_me_result value;
  try {
    value = *serialization::data_cast<ask_to_resend_to_me_result>(holder);
  } catch (const std::runtime_error&) {  // the stream's "Missing data"
    return;
  } catch (const qel::exceptions::error&) {  // a count beyond the bytes
    return;
  }
  serialization::holder_ptr again;
  *serialization::make_data<ask_to_resend_to_me_result>(again) = value;
  const std::uint8_t* written = nullptr;
  std::size_t length = 0;
  again->GetData()->GetSerializedData(written, length);
  const serialization::holder_ptr reread =
      serialization::GetBinSerializationModule()->CreateData(ask_to_resend_to_me_result::serialization_type_text);
  reread->GetData()->SetSerializedData(written, length);
  if (!(*serialization::data_cast<ask_to_resend_to_me_result>(reread) == value)) std::abort();
}

void json(const std::uint8_t* bytes, std::size_t size) {
  Json::Value parsed;
  ask_to_resend_to_me_result value;
  try {
    Json::Reader reader;  // its depth limit throws
    if (!reader.parse(std::string(reinterpret_cast<const char*>(bytes), size), parsed)) return;
    serialization::FromJson(parsed, value);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const Json::Exception&) {
    return;
  }
  ask_to_resend_to_me_result again;
  serialization::FromJson(serialization::ToJson(value), again);
  if (!(again == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const bool registered = (rpc::impl::RegisterAskResultType(), true);
  (void)registered;
  if (size < 1) return 0;
  if (bytes[0] % 2 == 0) {
    binary(bytes + 1, size - 1);
  } else {
    json(bytes + 1, size - 1);
  }
  return 0;
}
