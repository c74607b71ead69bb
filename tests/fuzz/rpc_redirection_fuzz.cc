// The data of the redirection and translation requests that tools send: the redirect request's
// two strings and its flag answer, the clear request's string and its empty answer, the
// translation's type name with bytes and its JSON answer. The first byte picks the type and the
// form (binary bytes or JSON text); the rest is the input.
#include <cstddef>
#include <cstdint>

#include "data_round_trip.h"
#include "event_routing/rpc/serving/translation.h"
#include "event_routing/rpc/tools/redirection.h"
#include "serialization/register_type.h"

namespace {

namespace rpc = qel::event_routing::rpc;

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
  fuzz::round_trip_one_of<rpc::redirect_request_input, rpc::redirect_answer, rpc::clear_redirection_input,
                          rpc::clear_redirection_answer, rpc::bin_to_json_input, rpc::json_value_answer>(data, size);
  return 0;
}
