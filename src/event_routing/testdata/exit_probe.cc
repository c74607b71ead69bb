// Uses the event-routing module, its data types and handlers, then ends like the application
// (after-main list after `main`) and prints, between the longevities of the exit order, what is
// still there. Between the module and the type registrations an event with data of a run-long
// type reaches a handler with a task queue, as a connection's thread of an RPC endpoint delivers
// one while the program ends: the module has closed, so the queue's runner is cancelled before it
// runs; the handler's owner then lets its registration and queue go, as an endpoint does.
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "lifetime/after_main.h"
#include "lifetime/at_exit.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "tasklib/processors/task_queue.h"

namespace {

using namespace qel;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::weak_ptr<event_routing::IModule> module_seen;

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// The handler that the late delivery reaches, kept past the module as an endpoint keeps its own.
struct late_handler {
  std::shared_ptr<event_routing::IEventRouting> channel;
  std::shared_ptr<tasklib::task_queue_ifc> queue;
  std::shared_ptr<tasklib::keep_registered> registration;
};
late_handler late;

using late_payload = std::tuple<std::string>;

void keep_late_handler(const std::shared_ptr<event_routing::IModule>& module) {
  event_routing::detail::register_data_type<late_payload>();
  late.channel = module->GetEventRouting();
  late.queue = late.channel->CreateTaskQueue();
  late.registration = late.channel->RegisterEventHandler(
      late.queue, "probe.late", nullptr,
      [](const std::string&, const serialization::const_holder_ptr&, const event_routing::routing_parameters&) {
        say("the late event was handled");
      },
      "probe");
}

void deliver_late_event() {
  serialization::holder_ptr data;
  *serialization::make_data<late_payload>(data) = late_payload("late");
  late.channel->BroadcastEvent("probe.late", data, {}, nullptr);
  late = late_handler{};
  say("a delivery as the module closed: done");
}

bool enumeration_type_creatable() {
  return serialization::GetBinSerializationModule()->CreateData(
             serialization::type_name<event_routing::enumerate_handlers::enumeration>()) != nullptr;
}

void use_event_routing() {
  const std::shared_ptr<event_routing::IModule> module = event_routing::GetModule();
  module_seen = module;
  const auto request = event_routing::RegisterRequestHandler(
      "probe.request", 0,
      event_routing::CustomRequestHandler<std::tuple<std::string>, std::tuple<std::string>>(
          [](const std::tuple<std::string>& in, std::tuple<std::string>& out) { std::get<0>(out) = std::get<0>(in); }),
      "probe");
  const auto event = event_routing::RegisterEventHandler(
      module->GetNamedEventRouting("probe"), nullptr, "probe.event", nullptr,
      [](const std::string&, const serialization::const_holder_ptr&, const event_routing::routing_parameters&) {},
      "probe");
  const auto answer = event_routing::SendTypedRequest<std::tuple<std::string>, std::tuple<std::string>>(
      "probe.request", std::tuple<std::string>("echo"), {});
  say("answer " + std::get<0>(answer));
  module->GetNamedEventRouting("probe")->BroadcastEvent("probe.event", nullptr, {{"synchronous", {}}}, nullptr);
  keep_late_handler(module);
}

}  // namespace

int main() {
  // Made before the singletons they observe: among equal longevities the newest goes first.
  lifetime::create_at_exit_action_node(
      201009, [] { say("before the module: module alive " + std::string(yes_no(!module_seen.expired()))); });
  lifetime::create_at_exit_action_node(201008, [] {
    say("after the module: module alive " + std::string(yes_no(!module_seen.expired())) +
        ", enumeration type creatable " + yes_no(enumeration_type_creatable()));
    try {
      event_routing::BroadcastEvent("probe.event", nullptr, {}, nullptr);
      say("broadcast after the module: sent");
    } catch (const std::exception& e) {
      say(std::string("broadcast after the module: ") + e.what());
    }
  });
  lifetime::create_at_exit_action_node(201007, [] {
    say("after the type registrations: enumeration type creatable " +
        std::string(yes_no(enumeration_type_creatable())));
  });
  lifetime::create_at_exit_action_node(201006, [] {
    std::string line = "after the serialization modules: ";
    try {
      serialization::GetBinSerializationModule();
      line += "still there";
    } catch (const std::exception& e) {
      line += e.what();
    }
    say(line);
  });
  lifetime::create_at_exit_action_node(200999, [] {
    say("after the accessors: module loaded " + std::string(yes_no(event_routing::ModuleAccessor().IsLoaded())) +
        ", getter gives " + (event_routing::GetModule() ? "a module" : "none"));
  });
  use_event_routing();
  // Made after the type registrations: it runs after the module's close and before they go.
  lifetime::create_at_exit_action_node(201007, deliver_late_event);
  main::impl::at_exit_action_node::run_all();
  say("after-main list done");
  return 0;
}
