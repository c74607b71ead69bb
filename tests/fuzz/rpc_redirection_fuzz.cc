// The data of the redirection and translation requests that tools send: the redirect request's
// two strings and its flag answer, the clear request's string and its empty answer, the
// translation's type name with bytes and its JSON answer. The first byte picks the type and the
// form (binary bytes or JSON text); the rest is the input.
#include <cstddef>
#include <cstdint>

#include "data_round_trip.h"
#include "event_routing/rpc/redirection.h"
#include "event_routing/rpc/translation.h"
#include "serialization/register_type.h"

namespace {

namespace rpc = qel::event_routing::rpc;

template <typename T>
void either_form(bool json, const std::uint8_t* bytes, std::size_t size) {
  if (json) {
    fuzz::json_round_trip<T>(bytes, size);
  } else {
    fuzz::binary_round_trip<T>(bytes, size);
  }
}

bool registered() {
  qel::serialization::register_type_for_run<rpc::redirect_request_input>();
  qel::serialization::register_type_for_run<rpc::redirect_answer>();
  qel::serialization::register_type_for_run<rpc::clear_redirection_input>();
  qel::serialization::register_type_for_run<rpc::clear_redirection_answer>();
  rpc::impl::RegisterTranslationTypes();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = registered();
  (void)ready;
  if (size == 0) return 0;
  const bool json = data[0] & 1;
  const std::uint8_t* input = data + 1;
  const std::size_t length = size - 1;
  switch ((data[0] >> 1) % 6) {
    case 0:
      either_form<rpc::redirect_request_input>(json, input, length);
      break;
    case 1:
      either_form<rpc::redirect_answer>(json, input, length);
      break;
    case 2:
      either_form<rpc::clear_redirection_input>(json, input, length);
      break;
    case 3:
      either_form<rpc::clear_redirection_answer>(json, input, length);
      break;
    case 4:
      either_form<rpc::bin_to_json_input>(json, input, length);
      break;
    default:
      either_form<rpc::json_value_answer>(json, input, length);
      break;
  }
  return 0;
}
