// How code reaches event routing: the module getter (which checks the interface versions once),
// one-line forwarders for requests, events and snowballs, registration helpers that return the
// cookie, adapters from typed functions to the untyped handler forms, and the typed request
// sender that turns every failure into a routing error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "event_routing/handler_description.h"
#include "event_routing/module.h"
#include "event_routing/routing_errors.h"
#include "event_routing/routing_parameters.h"
#include "serialization/holders.h"
#include "serialization/json_converters.h"
#include "serialization/register_type.h"
#include "serialization/type_text.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/processors/task_queue.h"

namespace qel::event_routing {

// The process's module, made on first use; empty once it has been destroyed at exit (the forwarders
// and registration helpers then throw qel::exceptions::error "Event routing module already unloaded."). The first
// successful call checks the versions of the module and its routing objects; a mismatch throws
// qel::WrongIfcVersion and the next call checks again.
std::shared_ptr<IModule> GetModule();

// The process's named channel of that name when it has been made; null otherwise, and for a
// module other than this library's. Never makes one (GetNamedEventRouting does, for good).
std::shared_ptr<IEventRouting> FindNamedEventRouting(const std::string& name);

// The exportable bases, then the channel's own version 15.
void CheckEventRoutingVersion(const IEventRouting& channel);

namespace detail {
// GetModule's check of `module` (null passes as null): once per `checked` flag.
std::shared_ptr<IModule> checked_module(std::shared_ptr<IModule> module, std::atomic<bool>& checked);

// Forwards to the request router's HandleRequest; its result unchanged.
bool SendRequest(const std::string& path, const serialization::const_holder_ptr& input,
                 serialization::holder_ptr& output, serialization::holder_ptr& error,
                 const routing_parameters& parameters);

// Registers T with the serialization modules once per process; built-in types need nothing.
template <typename T>
void register_data_type() {
  if constexpr (!requires { serialization::data_class<T>::name; }) serialization::register_type_for_run<T>();
}

// The value of data of type T, directly or converted from "json" data; false when neither.
template <typename T>
bool typed_value(const serialization::const_holder_ptr& data, T& value) {
  if (const T* direct = serialization::data_cast<T>(data)) {
    value = *direct;
    return true;
  }
  return serialization::DataFromJson(data, serialization::data_type_name<T>(), value);
}
}  // namespace detail

// The default channel's broadcast; `cookie` is passed on unchanged.
void BroadcastEvent(const std::string& path, const serialization::const_holder_ptr& data,
                    const routing_parameters& parameters, const std::shared_ptr<tasklib::keep_registered>& cookie);
// The snowball router's dispatch.
void SendSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                  serialization::holder_ptr& output, serialization::holder_ptr& error,
                  const routing_parameters& parameters);

// Registrations; each lasts while its cookie lives. An empty description becomes "Module: " and
// the registering binary's file name.
std::shared_ptr<tasklib::keep_registered> RegisterEventHandler(
    const std::shared_ptr<IEventRouting>& channel, const std::shared_ptr<tasklib::task_queue_ifc>& task_queue,
    const std::string& path, const event_sync_handler& sync_handler, const event_async_handler& handler,
    const std::string& description = {});
std::shared_ptr<tasklib::keep_registered> RegisterRequestHandler(const std::string& path, std::int32_t priority,
                                                                 const request_handler& handler,
                                                                 const std::string& description = {});
std::shared_ptr<tasklib::keep_registered> RegisterSnowballHandler(const std::string& path,
                                                                  const snowball_handler& handler,
                                                                  const std::string& description = {});

// ---- Adapters ----

template <typename F>
event_async_handler EventHandler(F function) {
  return event_async_handler(std::move(function));
}
template <typename Object, typename Member>
event_async_handler EventHandler(Object* object, Member member) {
  return [object, member](const std::string& path, const serialization::const_holder_ptr& data,
                          const routing_parameters& parameters) { (object->*member)(path, data, parameters); };
}

// Called with the text of "wstring" data, or of "string" data read as UTF-8; other events are
// ignored.
template <typename F>
event_async_handler WStringEventHandler(F function) {
  return [function = std::move(function)](const std::string&, const serialization::const_holder_ptr& data,
                                          const routing_parameters&) {
    std::wstring buffer;
    if (const std::wstring* text = serialization::wstring_value_cast(data, buffer)) function(*text);
  };
}

// Called with the elements of the Tuple the event carries, directly or as "json" data; other
// events are ignored.
template <typename Tuple, typename F>
event_async_handler CustomEventHandler(F function) {
  return [function = std::move(function)](const std::string&, const serialization::const_holder_ptr& data,
                                          const routing_parameters&) {
    Tuple value{};
    if (!detail::typed_value(data, value)) return;
    std::apply(function, value);
  };
}

template <typename F>
request_handler RequestHandler(F function) {
  return request_handler(std::move(function));
}
template <typename Object, typename Member>
request_handler RequestHandler(Object* object, Member member) {
  return [object, member](const std::string& path, const serialization::const_holder_ptr& input,
                          serialization::holder_ptr& output, serialization::holder_ptr& error,
                          const routing_parameters& parameters) {
    return (object->*member)(path, input, output, error, parameters);
  };
}

// Answers requests whose input is In (directly or as "json" data) by calling function(in, out)
// on new Out data; declines any other input and leaves the output alone.
template <typename In, typename Out, typename F>
request_handler CustomRequestHandler(F function) {
  return [function = std::move(function)](const std::string& path, const serialization::const_holder_ptr& input,
                                          serialization::holder_ptr& output, serialization::holder_ptr&,
                                          const routing_parameters& parameters) {
    In value{};
    if (!detail::typed_value(input, value)) return false;
    serialization::holder_ptr made;
    Out* out = serialization::make_data<Out>(made);
    if (out == nullptr) throw data_type_not_registered("Request", path, parameters, serialization::type_name<Out>());
    output = made;
    function(static_cast<const In&>(value), *out);
    return true;
  };
}

// ---- Typed request sender ----

// Sends `input` as In data and returns the Out value of the answer. Every failure is a routing
// error: data_type_not_registered, request_was_not_processed (nobody answered), request_error
// (the handler set error data, whatever it also answered), no_output_data, unexpected_data_type.
template <typename In, typename Out>
Out SendTypedRequest(const std::string& path, const In& input, const routing_parameters& parameters) {
  detail::register_data_type<In>();
  detail::register_data_type<Out>();
  serialization::holder_ptr input_holder;
  In* in = serialization::make_data<In>(input_holder);
  if (in == nullptr) throw data_type_not_registered("Request", path, parameters, serialization::type_name<In>());
  *in = input;
  serialization::holder_ptr output;
  serialization::holder_ptr error;
  detail::SendRequest(path, input_holder, output, error, parameters);
  if (error) throw request_error(path, parameters, error);
  if (!output) throw no_output_data("Request", path, parameters, serialization::type_name<Out>());
  if (const Out* value = serialization::data_cast<Out>(output)) return *value;
  const serialization::IData* data = output->GetData();
  throw unexpected_data_type("Request", path, parameters, data != nullptr ? data->GetTypeName() : std::string(),
                             serialization::type_name<Out>());
}

}  // namespace qel::event_routing
