/*
 * Announces the outcome of an ask to resend as an event for this process only. Sending registers
 * the result type first, then copies the result into a holder made for that type and broadcasts
 * it, so callers need no setup call.
 */
#include "event_routing/rpc/resending/resend_result.h"

#include <mutex>

#include "event_routing/client.h"
#include "event_routing/routing_errors.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"

namespace qel::event_routing::rpc::impl {

void RegisterAskResultType() {
  static std::once_flag registered;
  // Threads sending their first result together wait here until one has registered the type.
  std::call_once(registered, [] {
    serialization::register_type<event::ask_to_resend_to_me_result>(serialization::ModuleTypeRegistrations());
  });
}

void SendResultEvent(const std::string& path, const event::ask_to_resend_to_me_result& result) {
  RegisterAskResultType();
  const routing_parameters parameters{{parameter_names::target_session, {target_sessions::none, {}}}};
  serialization::holder_ptr data;
  auto* value = serialization::make_data<event::ask_to_resend_to_me_result>(data);
  if (value == nullptr)
    throw data_type_not_registered("Event", path, parameters,
                                   event::ask_to_resend_to_me_result::serialization_type_text);
  *value = result;
  event_routing::BroadcastEvent(path, data, parameters, nullptr);
}

}  // namespace qel::event_routing::rpc::impl
