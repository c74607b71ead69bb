// The serving process of the settings tests across processes: its executable exports
// "IsRunningInsideBexalService", as the service does, so its settings module owns the stores and
// answers other processes (integration mode 13). Driven by one command per line on stdin, each
// answered by one line on stdout. Its RPC folder and root come from the environment (QEL_RPC_DIR,
// QEL_ROOT) that the test gives it.
//
// Commands: limits <paths per peer> <paths per account> <paths in all> (the bounds of the watch
// lists of the module that start makes, characters unbounded; "ok") | start <ini folder> <def
// folder> (configures the store folders, then makes the module; answers "mode <integration
// mode>") | serve <name> (the main endpoint, accepting the
// settings events and requests) | ask <client endpoint name> (asks the client to resend the
// settings traffic and its endpoint announcement here; answers "status <settings> <announcement>")
// | announce (the endpoint's announcement that it is ready, to every endpoint; "ok") | watched
// (the watch lists, "watched <text paths> <value paths>", each joined by ';', "-" when empty) |
// kind <path> (the change notification kind of the path, "kind <n>") | held (what the module
// keeps for others: "held <announced paths> <generic stores> <cached entries> <cached missing>")
// | waiting (how many peers of both lists wait for room, "waiting <n>") | flood <endpoint> <count>
// <tag> (as a peer: one announcement of <count> distinct paths below "wzcfg://settings/<tag>",
// sent to that endpoint and awaited; with "unnamed" after the tag the announcement names no
// endpoint it came from; "sent") | junk <endpoint> (as a peer: an announcement of texts that
// name no watchable store; "sent") | callback-limit <ms> (the limit of the calls its serving
// threads make to peers, such as the Connect's call-back; "ok") | serve-bound <name> (as serve,
// but the endpoint has an object, so that its peers know it by a binding only; "ok") | listen <endpoint> (as a
// peer: asks that endpoint to resend its readiness ("app.settings.ServerReady") here, on which
// the last flood is sent again, as a client announces its lists again; "status <status>") |
// ready (how often the readiness came, "ready <n>") | room (what the peers of every account hold
// at this process's endpoints: "room <records> <handshakes under way> <resend targets>") |
// watch-adhoc <path> (counts the ad-hoc events of the path that arrive; "ok") | adhoc-seen
// <path> ("seen <count> <characters of the last>") | quit.
//
// A second process of this program, with an endpoint of its own and no module, is the peer that
// floods the first; as a peer it also takes the commands of settings_server_peer.cc (an honest
// client's calls, an attacker's connections).
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testdata/settings_server_peer.h"
#include "event_routing/rpc_module_slot.h"
#include "platform/testing/serving_call_limit.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "settings/messages/settings_event_data.h"
#include "settings/messages/settings_request_data.h"
#include "settings/module/settings_module.h"
#include "settings/module/watch_list.h"
#include "settings/settings_config.h"

extern "C" void IsRunningInsideBexalService() {}

namespace {

using namespace qel;
namespace rpc = event_routing::rpc;

std::shared_ptr<settings::SettingsModule> module;
std::shared_ptr<rpc::IRpcEndpoint> endpoint;
std::shared_ptr<tasklib::keep_registered> ready_handler;
std::atomic<int> readiness_seen{0};

// The last flood, sent again when the readiness comes (under its lock).
struct announcement {
  std::mutex lock;
  std::string target;
  std::vector<std::wstring> texts;
  bool unnamed = false;
};
announcement& last_flood() {
  static auto* last = new announcement;
  return *last;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

rpc::endpoint_descr named(const std::string& name) { return rpc::endpoint_descr{root::to_wide(name), rpc::plain, {}}; }

void start(const std::string& ini, const std::string& def) {
  settings::SettingsConfig config = settings::SettingsConfig::Load(settings::SettingsConfig::kStorePaths);
  config.StorePathIni = root::to_wide(ini);
  config.StorePathDef = root::to_wide(def);
  config.StorePaths();
  module = std::make_shared<settings::SettingsModule>();
  say("mode " + std::to_string(module->GetIntegrationMode()));
}

// What the service's owner sets up: the endpoint takes the clients' settings requests and the
// settings events they send (their watch lists).
void serve(const std::string& name, bool bound = false) {
  rpc::endpoint_descr descr = named(name);
  // Any object will do: with one, the endpoint's peers know it by its binding.
  if (bound) descr.object_uuid = platform::GUID{0x74103b90, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xbb}};
  rpc::GetRpcModule()->Initialize(descr, 0, 0, [](std::uint32_t) { return true; }, {});
  endpoint = rpc::GetRpcModule()->GetEndpoint();
  endpoint->AddAcceptedEventMask("app.settings.*");
  endpoint->AddAcceptedRequestOrSnoowballMask("app.settings.*");
  say("ok");
}

// The client's settings events and requests come here; so does its announcement that its
// endpoint is ready, on which the settings module says that the server is ready.
void ask(const std::string& client) {
  const std::uint32_t settings = endpoint->AskToResendToMe("app.settings.*", named(client), 0);
  const std::uint32_t announcement =
      endpoint->AskToResendToMe("[event]event_routing.rpc.endpoint.initialized", named(client), 0);
  say("status " + std::to_string(settings) + " " + std::to_string(announcement));
}

void announce() {
  endpoint->BroadcastEndPointInitializedEvent();
  say("ok");
}

std::string held() {
  std::size_t cached = 0;
  std::size_t missing = 0;
  module->WithReadCache([&](settings::PropertyCache* cache) {
    if (cache == nullptr) return;
    cached = cache->Size();
    missing = cache->MissingCount();
  });
  return "held " + std::to_string(module->AnnouncedPathCount()) + " " +
         std::to_string(module->GetFrontEnd().storages().genericStorageCount()) + " " + std::to_string(cached) + " " +
         std::to_string(missing);
}

// An announcement of the path-only list, sent to one endpoint; returns once it was delivered.
// `unnamed`: it names no endpoint it came from (the bridge keeps a sender's name given here).
void deliver_announcement(const std::string& target, std::vector<std::wstring> texts, bool unnamed) {
  settings::RegisterSettingsEventData<settings::AnnouncedPathsData>();
  serialization::holder_ptr data;
  *serialization::make_data<settings::AnnouncedPathsData>(data) = settings::AnnouncedPathsData{std::move(texts)};
  event_routing::routing_parameters until_delivered;
  until_delivered[event_routing::parameter_names::synchronous] = {-1, ""};
  if (unnamed) until_delivered[event_routing::parameter_names::rpc_sender_endpoint_full_name] = {0, ""};
  endpoint->BroadcastEvent(named(target), 0, settings::kAnnounceRegisteredNotificationsEvent, data, until_delivered);
}

void send_announcement(const std::string& target, std::vector<std::wstring> texts) {
  deliver_announcement(target, std::move(texts), false);
  say("sent");
}

void flood(const std::string& target, std::size_t count, const std::string& tag, bool unnamed) {
  std::vector<std::wstring> texts;
  texts.reserve(count);
  const std::wstring prefix = L"wzcfg://settings/" + root::to_wide(tag) + L"/K";
  for (std::size_t n = 0; n < count; ++n) texts.push_back(prefix + std::to_wstring(n));
  {
    std::lock_guard guard(last_flood().lock);
    last_flood().target = target;
    last_flood().texts = texts;
    last_flood().unnamed = unnamed;
  }
  deliver_announcement(target, std::move(texts), unnamed);
  say("sent");
}

// The readiness of the endpoint this peer floods: the last flood goes again.
void on_ready() {
  ++readiness_seen;
  std::string target;
  std::vector<std::wstring> texts;
  bool unnamed = false;
  {
    std::lock_guard guard(last_flood().lock);
    target = last_flood().target;
    texts = last_flood().texts;
    unnamed = last_flood().unnamed;
  }
  if (!target.empty()) deliver_announcement(target, std::move(texts), unnamed);
}

void listen(const std::string& target) {
  settings::RegisterSettingsEventData<settings::ServerReadyData>();
  ready_handler = event_routing::RegisterEventHandler(
      event_routing::GetModule()->GetEventRouting(), nullptr, settings::kServerReadyEvent, nullptr,
      event_routing::CustomEventHandler<settings::ServerReadyData>([] { on_ready(); }), "settings_server peer");
  say("status " + std::to_string(endpoint->AskToResendToMe("[event]" + std::string(settings::kServerReadyEvent),
                                                           named(target), 0)));
}

std::string joined(const std::vector<settings::PropertyPath>& paths) {
  std::string line;
  for (const settings::PropertyPath& path : paths) {
    if (!line.empty()) line += ';';
    line += root::to_narrow(path.GetText());
  }
  return line.empty() ? "-" : line;
}

// The ad-hoc events of the watched paths that arrived, and the text length of the last of each.
struct adhoc_count {
  std::size_t count = 0;
  std::size_t characters = 0;
};
std::mutex adhoc_lock;
std::map<std::string, adhoc_count> adhoc_seen;  // guarded by adhoc_lock
std::vector<std::shared_ptr<tasklib::keep_registered>> adhoc_watches;

void watch_adhoc(const std::string& path) {
  adhoc_watches.push_back(event_routing::RegisterEventHandler(
      event_routing::GetModule()->GetNamedEventRouting("rpc_adhoc"), nullptr, path,
      [path](const std::string&, const serialization::const_holder_ptr& data,
             const event_routing::routing_parameters&) {
        std::wstring buffer;
        const std::wstring* text = serialization::wstring_value_cast(data, buffer);
        std::lock_guard guard(adhoc_lock);
        adhoc_count& seen = adhoc_seen[path];
        ++seen.count;
        seen.characters = text != nullptr ? text->size() : 0;
        return false;
      },
      nullptr, "settings server test"));
  say("ok");
}

std::string adhoc_of(const std::string& path) {
  std::lock_guard guard(adhoc_lock);
  const adhoc_count seen = adhoc_seen[path];
  return "seen " + std::to_string(seen.count) + " " + std::to_string(seen.characters);
}

std::string room() {
  const std::shared_ptr<event_routing::rpc::impl::Module> state = event_routing::rpc::impl::FindModuleState();
  if (!state) return "room none";
  const event_routing::rpc::impl::serving_room& held = *state->Room();
  return "room " + std::to_string(held.records.held_in_all()) + " " + std::to_string(held.handshakes.held_in_all()) +
         " " + std::to_string(held.asked_targets.held_in_all());
}

void limits(std::size_t per_peer, std::size_t per_account, std::size_t in_all) {
  constexpr std::size_t kUnbounded = 1 << 30;
  settings::WatchList::SetLimitsOfNewLists(settings::WatchList::Limits{.paths_per_peer = per_peer,
                                                                       .characters_per_peer = kUnbounded,
                                                                       .paths_per_account = per_account,
                                                                       .characters_per_account = kUnbounded,
                                                                       .paths_in_all = in_all,
                                                                       .characters_in_all = kUnbounded});
  say("ok");
}

void run(const std::string& command, std::istringstream& words) {
  if (auto reply = settings_server_peer::run(command, words, endpoint)) return say(*reply);
  std::string first, second;
  if (command == "limits") {
    std::size_t per_peer = 0, per_account = 0, in_all = 0;
    words >> per_peer >> per_account >> in_all;
    return limits(per_peer, per_account, in_all);
  }
  if (command == "start") {
    words >> first >> second;
    return start(first, second);
  }
  if (command == "serve") {
    words >> first;
    return serve(first);
  }
  if (command == "serve-bound") {
    words >> first;
    return serve(first, true);
  }
  if (command == "listen") {
    words >> first;
    return listen(first);
  }
  if (command == "ready") return say("ready " + std::to_string(readiness_seen.load()));
  if (command == "ask") {
    words >> first;
    return ask(first);
  }
  if (command == "announce") return announce();
  if (command == "watched")
    return say("watched " + joined(module->WatchedTextPaths()) + " " + joined(module->WatchedValuePaths()));
  if (command == "kind") {
    words >> first;
    return say("kind " + std::to_string(module->GetNotificationKind(settings::PropertyPath(root::to_wide(first)))));
  }
  if (command == "held") return say(held());
  if (command == "callback-limit") {
    unsigned long milliseconds = 0;
    words >> milliseconds;
    platform::testing::set_serving_call_limit(static_cast<platform::DWORD>(milliseconds));
    return say("ok");
  }
  if (command == "waiting") return say("waiting " + std::to_string(module->WaitingPeerCount()));
  if (command == "room") return say(room());
  if (command == "watch-adhoc") {
    words >> first;
    return watch_adhoc(first);
  }
  if (command == "adhoc-seen") {
    words >> first;
    return say(adhoc_of(first));
  }
  if (command == "flood") {
    std::size_t count = 0;
    std::string option;
    words >> first >> count >> second >> option;
    return flood(first, count, second, option == "unnamed");
  }
  if (command == "junk") {
    words >> first;
    return send_announcement(first, {L"", L"garbage", L"wzcfg://", L"nothing://store/S", L"registry://LocalMachine/S"});
  }
  say("unknown " + command);
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    try {
      run(command, words);
    } catch (const std::exception& failure) {
      say(std::string("error ") + failure.what());
    }
  }
  adhoc_watches.clear();
  ready_handler.reset();
  module.reset();
  endpoint.reset();
  return 0;
}
