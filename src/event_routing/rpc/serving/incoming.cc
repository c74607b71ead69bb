/*
 * Serves admitted messages: wire bytes become typed holders and routing parameters, the endpoint
 * delivers them, and the results or the handler's exception go back as wire out values. Each
 * routing function decodes the data first, then the parameters, adds the sender's process
 * information and calls the matching Deliver method, which may come back to the JSON routes here.
 * Out slots own MIDL memory and are nulled on entry, because later steps free what they find
 * there. The result is 0 for a message served, 1 for data not decoded or a request not handled,
 * and an error code for failures.
 */
#include "event_routing/rpc/serving/incoming.h"

#include <string>

#include "event_routing/client.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/remote/remote_output.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/wire/remote_data.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "event_routing/rpc/wire/runtime_support.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "log/log_client.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/data_types.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "4F7B21C8")

namespace qel::event_routing::rpc {
namespace {

constexpr platform::LONG kNoMemory = static_cast<platform::LONG>(0x8007000Eu);
constexpr platform::LONG kFailure = static_cast<platform::LONG>(0x80004005u);

// The caller's three out-arguments of one value.
struct out_arguments {
  // Points at the caller's slot, so the helpers write straight into the caller's variables and
  // none of the three pointers may be null. The text itself is zero-terminated.
  char** type;
  std::uint8_t** data;
  // Counts the bytes at *data, which has no terminator of its own.
  std::uint32_t* length;
};

// Overwrites without freeing, so it suits slots with unknown contents or ones just released. On a
// slot that still owns memory it would leak; set_empty is for those.
void set_null(const out_arguments& out) {
  *out.type = nullptr;
  *out.data = nullptr;
  *out.length = 0;
}

void set_empty(const out_arguments& out) { SetEmptyOut(out.type, out.data, out.length); }

// A missing holder is encoded as null data, so a handler that sets no output needs no special
// case. The callers answer false with kNoMemory.
bool data_to_wire(const serialization::holder_ptr& holder, const out_arguments& out) {
  return DataToWire(holder ? holder->GetData() : nullptr, out.type, out.data, out.length);
}

routing_parameters decoded_parameters(const std::uint8_t* bytes, std::uint32_t length) {
  return GetModule()->RoutingParametersFromBytes(bytes, length);
}

// The request's own parameters for local handlers: fallbacks run only for a message sent
// explicitly through an endpoint, and an unhandled request is a result, never an exception.
void add_request_parameters(routing_parameters& parameters) {
  // A direct_rpc_call parameter leaves the fallbacks enabled. Otherwise the number 1 is inserted,
  // and since insert does not overwrite, a value that came with the message stays as it is.
  if (!parameters.contains(parameter_names::direct_rpc_call))
    parameters.insert({parameter_names::skip_request_fallbacks, {1, {}}});
  parameters.insert({parameter_names::suppress_not_processed_exception, {1, {}}});
}

// The handler's exception into the error out value (the other out value empty): 0x80004005, or
// 0x8007000E when the record could not be written.
platform::LONG answer_exception(const std::exception& failure, const out_arguments& other, const out_arguments& error) {
  // The other value may already have been written when the failure came, for instance when
  // encoding the error threw after the output was done. It is freed and replaced by an empty one.
  set_empty(other);
  // ReleaseWireOut clears just this copy. The caller's slots still hold the freed pointers until
  // set_null below, and without that step a later set_empty would free them again.
  wire_out held{*error.type, *error.data, *error.length};
  ReleaseWireOut(held);
  set_null(error);
  const serialization::holder_ptr holder =
      serialization::GetBinSerializationModule()->CreateData(remote_exception_data::serialization_type_text);
  auto* record =
      holder ? dynamic_cast<serialization::SerializableData<remote_exception_data>*>(holder->GetData()) : nullptr;
  // Without a holder of the expected type there is no record to send, so the caller gets the bare
  // failure code and two empty values.
  if (record == nullptr) {
    set_empty(error);
    return kFailure;
  }
  record->MakeWritable() = RemoteExceptionDataFrom(failure);
  // Even a record written successfully returns kFailure: the code says the call failed and the
  // error value says how.
  return data_to_wire(holder, error) ? kFailure : kNoMemory;
}

// Logged with the exception; the answer of the exception, or both out values empty when even
// that fails.
platform::LONG handler_failed(const std::exception& failure, const std::string& text, const out_arguments& first,
                              const out_arguments& second) {
  // Logged first, because building the answer can itself throw and the original exception would
  // then go unrecorded.
  log::LogException(impl::FailureLevel(failure), QEL_SITE, failure, text.c_str());
  try {
    return answer_exception(failure, first, second);
  } catch (const std::exception&) {
    set_empty(first);
    set_empty(second);
    return kFailure;
  }
}

// An exception before anything was delivered: logged, both out values empty.
platform::LONG decoding_failed(const std::exception& failure, const std::string& text, const out_arguments& first,
                               const out_arguments& second) {
  // No handler has run, so unlike handler_failed this sends no exception record, just the code.
  log::LogException(impl::FailureLevel(failure), QEL_SITE, failure, text.c_str());
  set_empty(first);
  set_empty(second);
  return kFailure;
}

bool from_json(const serialization::const_holder_ptr& json, serialization::holder_ptr& typed) {
  return DataFromJsonHolder(json, typed, false);
}

}  // namespace

// Both pointers must come from the MIDL allocator. Resetting the struct means a second release
// does not see the freed pointers.
void ReleaseWireOut(wire_out& out) {
  MIDL_user_free(out.type);
  MIDL_user_free(out.data);
  out = wire_out{};
}

// Frees before it fills, so it may be called again on slots already filled, but not on
// uninitialised ones.
void SetEmptyOut(char** type, std::uint8_t** data, std::uint32_t* length) {
  wire_out held{*type, *data, *length};
  ReleaseWireOut(held);
  *type = nullptr;
  *data = nullptr;
  *length = 0;
  // The slots are null by now, so an exception from this call leaves no freed pointer behind for
  // the next release.
  ClearRemoteOutput(*type, *data, *length);
}

// Fills three neighbouring arguments, the same layout SetOutEmpty uses: with type 4, the type name
// goes to args[4], the data to args[5] and the length to args[6]. The contents are copied and then
// freed, so out is empty afterwards.
void MarshalWireOut(std::vector<platform::rpc_arg>& args, unsigned type, wire_out& out) {
  args[type].null = out.type == nullptr;
  args[type].bytes = out.type != nullptr ? std::string(out.type) : std::string();
  args[type + 1].null = out.data == nullptr;
  // Built from pointer and length, so zero bytes inside the data survive; the type name above is
  // cut at its first zero.
  args[type + 1].bytes =
      out.data != nullptr ? std::string(reinterpret_cast<const char*>(out.data), out.length) : std::string();
  // Null data forces the length to 0, whatever out.length says, so the two arguments agree.
  args[type + 2].number = out.data != nullptr ? static_cast<platform::LONG>(out.length) : 0;
  ReleaseWireOut(out);
}

platform::LONG EventRoutingImpl(impl::RpcEndpoint& endpoint, const char* path, const char* type,
                                const std::uint8_t* data, std::uint32_t length, const std::uint8_t* parameters,
                                std::uint32_t parameters_length) {
  try {
    serialization::holder_ptr holder;
    // Data that does not decode ends the call with 1 before any handler runs.
    if (!DataFromWire(holder, type, data, length, true)) return 1;
    routing_parameters decoded = decoded_parameters(parameters, parameters_length);
    std::shared_ptr<tasklib::keep_registered> cookie;
    // The cookie keeps the sender's registration alive and must outlast the delivery, as handlers
    // may use it. If the delivery throws, unwinding releases it.
    AddSenderProcessInfo(decoded, cookie);
    endpoint.DeliverEvent(path, holder, decoded);
    cookie.reset();
    return 0;
  } catch (const std::exception& failure) {
    const std::string text =
        std::string("qel::event_routing::rpc::EventRoutingImpl: Event ") + path + " throws exception " + failure.what();
    log::LogException(impl::FailureLevel(failure), QEL_SITE, failure, text.c_str());
    return kFailure;
  }
}

// Two try blocks separate the failures: one while decoding the input gives empty outs, a later one
// gives the caller an exception record in the error value.
platform::LONG RequestRoutingImpl(impl::RpcEndpoint& endpoint, const char* path, const char* input_type,
                                  const std::uint8_t* input, std::uint32_t input_length, char** output_type,
                                  std::uint8_t** output, std::uint32_t* output_length, char** error_type,
                                  std::uint8_t** error, std::uint32_t* error_length, const std::uint8_t* parameters,
                                  std::uint32_t parameters_length) {
  const out_arguments out{output_type, output, output_length};
  const out_arguments err{error_type, error, error_length};
  // Must come before anything that can fail, since the failure paths free whatever the slots hold
  // and the caller's initial contents are not to be relied on.
  set_null(out);
  set_null(err);
  const std::string failure_text =
      std::string("qel::event_routing::rpc::RequestRoutingImpl: Request ") + path + " throws exception";
  // Released when the function returns, on every path: the token is valid while delivery runs.
  std::shared_ptr<tasklib::keep_registered> cookie;
  serialization::holder_ptr in;
  try {
    if (!DataFromWire(in, input_type, input, input_length, true)) return 1;
  } catch (const std::exception& failure) {
    return decoding_failed(failure, failure_text, out, err);
  }
  try {
    routing_parameters decoded = decoded_parameters(parameters, parameters_length);
    AddSenderProcessInfo(decoded, cookie);
    add_request_parameters(decoded);
    serialization::holder_ptr output_holder;
    serialization::holder_ptr error_holder;
    // False covers both a request without a handler and the translation path that DeliverRequest
    // consumes itself. It is a normal outcome, hence the debug level.
    if (!endpoint.DeliverRequest(path, in, output_holder, error_holder, decoded)) {
      log::Stream(log::level::debug, QEL_SITE)
          << "qel::event_routing::rpc::RequestRoutingImpl: Request " << path << " was not handled by this endpoint";
      set_empty(out);
      set_empty(err);
      return 1;
    }
    if (!data_to_wire(output_holder, out) || !data_to_wire(error_holder, err)) return kNoMemory;
    // Reached when the request was handled and both values were encoded.
    return 0;
  } catch (const request_was_not_processed& failure) {
    // Gets the same answer as a false return: 1 with empty outs. This clause must stay ahead of
    // the general one, which would report an unhandled request as a failure.
    log::LogException(log::level::debug, QEL_SITE, failure, "qel::event_routing::rpc::RequestRoutingImpl");
    // An exception thrown inside a catch clause is not caught by the clauses beside it, so this
    // needs a try of its own.
    try {
      set_empty(out);
      set_empty(err);
      return 1;
    } catch (const std::exception&) {
      return kFailure;
    }
  } catch (const std::exception& failure) {
    return handler_failed(failure, failure_text, out, err);
  }
}

platform::LONG SnowballRoutingImpl(impl::RpcEndpoint& endpoint, const char* path, const char* input_type,
                                   const std::uint8_t* input, std::uint32_t input_length, const char* output_type,
                                   const std::uint8_t* output, std::uint32_t output_length, const char* error_type,
                                   const std::uint8_t* error, std::uint32_t error_length, char** new_output_type,
                                   std::uint8_t** new_output, std::uint32_t* new_output_length, char** new_error_type,
                                   std::uint8_t** new_error, std::uint32_t* new_error_length,
                                   const std::uint8_t* parameters, std::uint32_t parameters_length) {
  const out_arguments out{new_output_type, new_output, new_output_length};
  const out_arguments err{new_error_type, new_error, new_error_length};
  set_null(out);
  set_null(err);
  const std::string failure_text =
      std::string("qel::event_routing::rpc::SnowballRoutingImpl: Snowball ") + path + " throws exception";
  std::shared_ptr<tasklib::keep_registered> cookie;
  serialization::holder_ptr in;
  // These two start with the values the message brought, are changed in place by the delivery and
  // are then encoded as the new values.
  serialization::holder_ptr output_holder;
  serialization::holder_ptr error_holder;
  try {
    // Stops at the first value that does not decode, so a snowball is delivered with its three
    // parts or not at all.
    if (!DataFromWire(in, input_type, input, input_length, false) ||
        !DataFromWire(output_holder, output_type, output, output_length, false) ||
        !DataFromWire(error_holder, error_type, error, error_length, false))
      return 1;
  } catch (const std::exception& failure) {
    return decoding_failed(failure, failure_text, out, err);
  }
  try {
    routing_parameters decoded = decoded_parameters(parameters, parameters_length);
    AddSenderProcessInfo(decoded, cookie);
    // Returns no handled flag, so a snowball nobody touched still answers 0 and carries its
    // incoming output and error back. The request parameters about fallbacks are not added here.
    endpoint.DeliverSnowball(path, in, output_holder, error_holder, decoded);
    if (!data_to_wire(output_holder, out) || !data_to_wire(error_holder, err)) return kNoMemory;
    return 0;
  } catch (const std::exception& failure) {
    return handler_failed(failure, failure_text, out, err);
  }
}

bool RouteRequestFromJson(const std::string& path, const serialization::const_holder_ptr& input,
                          serialization::holder_ptr& output, serialization::holder_ptr& error,
                          routing_parameters& parameters) {
  serialization::holder_ptr typed;
  // Input that does not convert is sent as it came, with the marker still set so that handlers can
  // tell it is JSON.
  if (!from_json(input, typed)) return event_routing::detail::SendRequest(path, input, output, error, parameters);
  parameters.erase(parameter_names::custom_as_json);
  serialization::holder_ptr typed_output;
  serialization::holder_ptr typed_error;
  // Typed results go to holders of their own, because the caller's output and error are to receive
  // JSON.
  const bool handled = event_routing::detail::SendRequest(path, typed, typed_output, typed_error, parameters);
  // An unhandled request leaves output and error untouched; RequestRoutingImpl then writes empty
  // values.
  if (handled) {
    DataToJsonHolder(typed_output, output);
    DataToJsonHolder(typed_error, error);
  }
  return handled;
}

void RouteSnowballFromJson(const std::string& path, const serialization::const_holder_ptr& input,
                           serialization::holder_ptr& output, serialization::holder_ptr& error,
                           routing_parameters& parameters) {
  serialization::holder_ptr typed_input;
  serialization::holder_ptr typed_output;
  serialization::holder_ptr typed_error;
  // Handlers need all three values typed, so one failed conversion ends the routing before
  // anything is sent, and output and error keep their incoming JSON.
  if (!from_json(input, typed_input) || !from_json(output, typed_output) || !from_json(error, typed_error)) return;
  event_routing::SendSnowball(path, typed_input, typed_output, typed_error, parameters);
  // Converted back after the handlers have run, so the sender gets its running values in the form
  // it sent them. If SendSnowball throws, these lines are skipped and the exception becomes the
  // answer.
  DataToJsonHolder(typed_output, output);
  DataToJsonHolder(typed_error, error);
}

}  // namespace qel::event_routing::rpc
