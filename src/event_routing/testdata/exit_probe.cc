// Uses the event-routing module, its data types and handlers, then ends like the application
// (after-main list after `main`) and prints, between the longevities of the exit order, what is
// still there.
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "lifetime/after_main.h"
#include "lifetime/at_exit.h"
#include "serialization/bin_serialization_module.h"

namespace {

using namespace qel;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::weak_ptr<event_routing::IModule> module_seen;

const char* yes_no(bool value) { return value ? "yes" : "no"; }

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
  main::impl::at_exit_action_node::run_all();
  say("after-main list done");
  return 0;
}
