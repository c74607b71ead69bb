// Incoming messages at the endpoint: admission by the accepted masks, around the serving of the
// call (incoming.cc), and local delivery with the receiver's identity and trust level.
#include "event_routing/client.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/serving/incoming.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "log/log_client.h"
#include "root/text.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "A17C0E52")

namespace qel::event_routing::rpc::impl {
namespace {

// Has the same value as kFailure in incoming.cc, so the result alone does not tell an exception
// during admission from one during serving; the log entry does.
constexpr platform::LONG kAdmissionFailure = static_cast<platform::LONG>(0x80004005u);

// Well-formed empty out values for a refused call.
platform::LONG refuse(char** first_type, std::uint8_t** first, std::uint32_t* first_length, char** second_type,
                      std::uint8_t** second, std::uint32_t* second_length) {
  // SetEmptyOut frees what the slots hold before filling them, so both triples must arrive holding
  // null or memory from the MIDL allocator, not uninitialised pointers.
  SetEmptyOut(first_type, first, first_length);
  SetEmptyOut(second_type, second, second_length);
  return results::refused;
}

// Keeps a std::exception from leaving the Admit methods. The routing functions catch those of
// decoding and delivery themselves, so what arrives here comes from the mask check or from their
// work outside a try block, such as building the failure text.
platform::LONG admission_failed(const std::exception& failure) {
  log::LogException(log::level::error, QEL_SITE, failure, "");
  return kAdmissionFailure;
}

}  // namespace

// The mask is checked before anything is decoded, so the data of a refused event is not
// deserialized. An event has no out values, so the result code is the whole answer: refused, or
// what EventRoutingImpl returns.
platform::LONG RpcEndpoint::AdmitEvent(const char* path, const char* type, const std::uint8_t* data,
                                       std::uint32_t length, const std::uint8_t* parameters,
                                       std::uint32_t parameters_length) {
  try {
    if (!IsEventAccepted(path)) return results::refused;
    return EventRoutingImpl(*this, path, type, data, length, parameters, parameters_length);
  } catch (const std::exception& failure) {
    return admission_failed(failure);
  }
}

// Admits by the mask check that snowballs share. A refusal also has to fill both out triples,
// because the caller receives them along with the result code.
platform::LONG RpcEndpoint::AdmitRequest(const char* path, const char* input_type, const std::uint8_t* input,
                                         std::uint32_t input_length, char** output_type, std::uint8_t** output,
                                         std::uint32_t* output_length, char** error_type, std::uint8_t** error,
                                         std::uint32_t* error_length, const std::uint8_t* parameters,
                                         std::uint32_t parameters_length) {
  try {
    if (!IsRequestOrSnowballAccepted(path))
      return refuse(output_type, output, output_length, error_type, error, error_length);
    return RequestRoutingImpl(*this, path, input_type, input, input_length, output_type, output, output_length,
                              error_type, error, error_length, parameters, parameters_length);
  } catch (const std::exception& failure) {
    return admission_failed(failure);
  }
}

// The output and error that came with the snowball are read-only here; answers go to the new_
// triples. A refusal therefore returns empty values, not copies of the ones that came in.
platform::LONG RpcEndpoint::AdmitSnowball(const char* path, const char* input_type, const std::uint8_t* input,
                                          std::uint32_t input_length, const char* output_type,
                                          const std::uint8_t* output, std::uint32_t output_length,
                                          const char* error_type, const std::uint8_t* error, std::uint32_t error_length,
                                          char** new_output_type, std::uint8_t** new_output,
                                          std::uint32_t* new_output_length, char** new_error_type,
                                          std::uint8_t** new_error, std::uint32_t* new_error_length,
                                          const std::uint8_t* parameters, std::uint32_t parameters_length) {
  try {
    if (!IsRequestOrSnowballAccepted(path))
      return refuse(new_output_type, new_output, new_output_length, new_error_type, new_error, new_error_length);
    return SnowballRoutingImpl(*this, path, input_type, input, input_length, output_type, output, output_length,
                               error_type, error, error_length, new_output_type, new_output, new_output_length,
                               new_error_type, new_error, new_error_length, parameters, parameters_length);
  } catch (const std::exception& failure) {
    return admission_failed(failure);
  }
}

// Assignment replaces any value the message brought under these three names, so handlers see this
// endpoint's own name, id and trust level. With insert, the sender's values would stay. The name
// and id travel in the text half of the value, the trust level in the number half.
void RpcEndpoint::AddReceiverParameters(routing_parameters& parameters) const {
  parameters[parameter_names::rpc_receiver_endpoint_name] = {0, root::to_narrow(descr_.name)};
  parameters[parameter_names::rpc_receiver_endpoint_id] = {0, root::to_narrow(full_descr_.id)};
  parameters[parameter_names::endpoint_trust_level] = {trust_level_, {}};
}

// False for one combination: the message carries the custom_as_json parameter and the endpoint
// lacks the ReceiveCustomAsJson flag. Then the Deliver methods convert the data first. The
// presence of the parameter decides, not its value.
bool RpcEndpoint::KeepsCustomAsJson(const routing_parameters& parameters) const {
  return (flags_ & endpoint_flags::ReceiveCustomAsJson) != 0 || !parameters.contains(parameter_names::custom_as_json);
}

void RpcEndpoint::DeliverEvent(const std::string& path, const serialization::const_holder_ptr& data,
                               routing_parameters& parameters) {
  AddReceiverParameters(parameters);
  serialization::const_holder_ptr delivered = data;
  if (!KeepsCustomAsJson(parameters)) {
    // Handlers are about to get typed data, so the marker that calls it JSON has to go.
    parameters.erase(parameter_names::custom_as_json);
    // Data marked as JSON that does not turn back into typed data ends the delivery.
    serialization::holder_ptr typed;
    // An event without data skips the conversion and is still broadcast. A dropped event is not
    // reported: the method returns normally and EventRoutingImpl answers 0.
    if (data && (!DataFromJsonHolder(data, typed, false) || !typed)) return;
    if (data) delivered = typed;
  }
  event_routing::BroadcastEvent(path, delivered, parameters, nullptr);
}

bool RpcEndpoint::DeliverRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                 serialization::holder_ptr& output, serialization::holder_ptr& error,
                                 routing_parameters& parameters) {
  // This path is consumed here and reaches no handler. Returning false makes RequestRoutingImpl
  // answer 1 with empty outs, so for this request that answer does not mean the registration
  // failed.
  if (path == kCustomToJsonTranslationPath) {
    RegisterCustomAsJsonPeer(parameters);
    return false;
  }
  AddReceiverParameters(parameters);
  // The marker is still set at this point; RouteRequestFromJson removes it once the input has been
  // converted, because it sends unconverted input on with the marker in place.
  if (!KeepsCustomAsJson(parameters)) return RouteRequestFromJson(path, input, output, error, parameters);
  return event_routing::detail::SendRequest(path, input, output, error, parameters);
}

// Output and error are both input and result: they enter with the values the message brought, and
// what they hold on return is sent back. If the JSON conversion fails, nothing is sent and they go
// back unchanged.
void RpcEndpoint::DeliverSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                                  serialization::holder_ptr& output, serialization::holder_ptr& error,
                                  routing_parameters& parameters) {
  AddReceiverParameters(parameters);
  if (!KeepsCustomAsJson(parameters)) {
    parameters.erase(parameter_names::custom_as_json);
    RouteSnowballFromJson(path, input, output, error, parameters);
    return;
  }
  event_routing::SendSnowball(path, input, output, error, parameters);
}

}  // namespace qel::event_routing::rpc::impl
