// The settings service across processes: a serving process (the helper with the service's
// export, integration mode 13) and this process as a settings client (mode 10), wired as a
// product's owner wires them: each endpoint asks the other to resend the settings traffic to it,
// and the server's endpoint accepts the settings requests. The client's reads and enumerations
// are answered from the server's settings.ini; an outside edit of that file reaches the client's
// watchers; the client's announcement that its endpoint is ready makes the server say that it is
// ready, on which the client tells the server its watch lists again; a server that starts again
// hears the client's lists when it announces itself. Another process, a peer of the server,
// announces what it likes: only paths of watchable stores are kept, a flood is bounded and cheap
// and goes with the peer, a few peers at their share leave room for another's watch, a watch
// refused while the list was full is taken once a peer goes (also a peer that named no endpoint
// or a binding only), the processes of each account hold a share of their own, and reads of
// invented stores leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/testing/peer_process.h"
#include "process_memory.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/module/settings_module.h"
#include "settings/module/watch_list.h"
#include "settings/settings_value.h"

namespace qel::event_routing::rpc::settings_tests {
namespace {

using settings::PropertyPath;
using settings::StringList;
using testing::peer_process;

constexpr const char* kServerIni =
    "[Common]\r\nNumber=12\r\nBig=1099511627776\r\nText=served\r\nList=a;b\r\n[Other]\r\nElsewhere=1\r\n";
constexpr const wchar_t* kNumber = L"wzcfg://settings/Common/Number";

// What the client's watchers saw, in order: "value <path> <kind index> <text>", "text <path>".
class watch_recorder {
 public:
  settings::ValueChangeCallback values() {
    return [this](const PropertyPath& path, const settings_lite::Value& value) {
      add("value " + root::to_narrow(path.GetText()) + " " + std::to_string(value.index()) + " " +
          root::to_narrow(settings_lite::to_wstring(value)));
    };
  }
  settings::TextChangeCallback texts() {
    return [this](std::wstring path) { add("text " + root::to_narrow(path)); };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return seen_.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  void add(std::string line) {
    std::lock_guard guard(lock_);
    seen_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class RpcSettingsConcurrency : public testing::ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    const std::string ini = qel::test::sandbox_path("server_data");
    const std::string def = qel::test::sandbox_path("server_setup");
    qel::test::write_file(ini + "/settings.ini", kServerIni);
    qel::test::write_file(def + "/.keep", "");
    server_ = std::make_unique<peer_process>(qel::test::sandbox_path("rpc"), std::vector<std::string>{},
                                             server_environment_, QEL_RPC_SETTINGS_SERVER);
    ASSERT_TRUE(server_->started());
    if (!server_limits_.empty()) {
      ASSERT_EQ(server_->ask("limits " + server_limits_), "ok");
    }
    ASSERT_EQ(server_->ask("start " + ini + " " + def), "mode 13");
    ASSERT_EQ(server_->ask("serve settings_server"), "ok");
    OpenClientEndpoint();
    // The settings events of the server come here; the client's reads and watch lists go there.
    ASSERT_EQ(client_endpoint_->AskToResendToMe("[event]app.settings.*", plain_descr(L"settings_server"), 0), 0u);
    client_ = std::make_shared<settings::SettingsModule>();
    ASSERT_EQ(client_->GetIntegrationMode(), settings::ModeClientProcess);
    if (server_asks_in_set_up_) {
      ASSERT_NO_FATAL_FAILURE(ServerAsks());
    }
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    client_endpoint_.reset();
    ModuleFixture::TearDown();
  }

  // The client's main endpoint: it takes the server's settings events, and resends only the
  // settings traffic and its own announcement; a call that gets no answer fails within seconds.
  // A name served once stays this process's, so each opening has its own.
  void OpenClientEndpoint() {
    static int opened = 0;
    client_name_ = "settings_client_" + std::to_string(++opened);
    module_->Initialize(plain_descr(root::to_wide(client_name_)), 0, 0, [](std::uint32_t) { return true; }, {});
    client_endpoint_ = module_->GetEndpoint();
    ASSERT_NE(client_endpoint_, nullptr);
    client_endpoint_->AddAcceptedEventMask("app.settings.*");
    client_endpoint_->AddAllowedEventResendingMask("app.settings.*");
    client_endpoint_->AddAllowedEventResendingMask("event_routing.rpc.endpoint.initialized");
    client_endpoint_->AddAllowedRequestOrSnowballResendingMask("app.settings.*");
    client_endpoint_->SetDefaultCallTimeout(10'000'000);
  }

  void ServerAsks() { ASSERT_EQ(server_->ask("ask " + client_name_), "status 0 0"); }

  // Whether the server's watch lists became these ("-" for an empty one) within seconds; they
  // change when a client's announcement has been delivered there.
  bool ServerWatches(const std::string& text_paths, const std::string& value_paths) {
    const std::string expected = "watched " + text_paths + " " + value_paths;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = server_->ask("watched");
      if (last == expected) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the server's lists: " << last;
    return false;
  }

  // Whether the server's answer to `command` became `expected` within seconds.
  bool ServerSays(const std::string& command, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = server_->ask(command);
      if (last == expected) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the server's answer to " << command << ": " << last;
    return false;
  }

  // An editor's save: the new content under another name, renamed over the file.
  void EditServerIni(const std::string& content) {
    const std::string ini = qel::test::sandbox_path("server_data/settings.ini");
    qel::test::write_file(ini + ".new", content);
    ASSERT_EQ(std::rename((ini + ".new").c_str(), ini.c_str()), 0);
  }

  // A second process of the server's program, serving `name` (known by a binding only when
  // `serve` is "serve-bound"): a peer of the server that sends what a test makes it send.
  static std::unique_ptr<peer_process> StartPeer(const std::string& name, const std::string& serve = "serve") {
    auto peer = std::make_unique<peer_process>(qel::test::sandbox_path("rpc"), std::vector<std::string>{},
                                               std::vector<std::string>{}, QEL_RPC_SETTINGS_SERVER);
    EXPECT_EQ(peer->ask(serve + " " + name), "ok");
    return peer;
  }

  // What the server keeps for others: announced paths, generic stores, cached entries, cached
  // missing ones.
  struct held_counts {
    std::size_t announced = 0, stores = 0, cached = 0, missing = 0;
    friend bool operator==(const held_counts&, const held_counts&) = default;
    friend void PrintTo(const held_counts& counts, std::ostream* out) {
      *out << counts.announced << " announced, " << counts.stores << " stores, " << counts.cached << " cached ("
           << counts.missing << " missing)";
    }
  };
  held_counts ServerHolds() {
    std::istringstream words(server_->ask("held"));
    std::string tag;
    held_counts counts;
    words >> tag >> counts.announced >> counts.stores >> counts.cached >> counts.missing;
    EXPECT_EQ(tag, "held");
    return counts;
  }
  // Whether the server's announced paths came to `count` within seconds.
  bool ServerAnnounced(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      last = ServerHolds().announced;
      if (last == count) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the server holds " << last << " announced paths";
    return false;
  }

  // Ends the serving process at once and starts it again as its owner does: the same folders
  // and name, the client asked for the settings traffic, then the endpoint announced to every
  // endpoint.
  void RestartServer() {
    server_->kill();
    server_ = std::make_unique<peer_process>(qel::test::sandbox_path("rpc"), std::vector<std::string>{},
                                             std::vector<std::string>{}, QEL_RPC_SETTINGS_SERVER);
    ASSERT_TRUE(server_->started());
    ASSERT_EQ(
        server_->ask("start " + qel::test::sandbox_path("server_data") + " " + qel::test::sandbox_path("server_setup")),
        "mode 13");
    ASSERT_EQ(server_->ask("serve settings_server"), "ok");
    ASSERT_NO_FATAL_FAILURE(ServerAsks());
    ASSERT_EQ(server_->ask("announce"), "ok");
  }

  bool server_asks_in_set_up_ = true;
  std::string server_limits_;                    // the server's "limits" command, when not empty
  std::vector<std::string> server_environment_;  // further NAME=value variables of the server
  std::string client_name_;
  std::unique_ptr<peer_process> server_;
  std::shared_ptr<IRpcEndpoint> client_endpoint_;
  std::shared_ptr<settings::SettingsModule> client_;
};

TEST_F(RpcSettingsConcurrency, ClientReadsTheValuesOfTheServersSettingsIni) {
  EXPECT_EQ(client_->GetPropertyOrDefault(L"wzcfg://settings/Common/Number", std::int32_t{1}), 12);
  EXPECT_EQ(client_->GetPropertyOrDefault(L"wzcfg://settings/Common/Big", std::int64_t{5}), std::int64_t{1} << 40);
  EXPECT_EQ(client_->GetPropertyOrDefault(L"wzcfg://settings/Common/Text", L"default"), L"served");
  EXPECT_EQ(client_->GetPropertyOrDefault(L"wzcfg://settings/Common/List", StringList{L"x"}), (StringList{L"a", L"b"}));
  // What the server does not have keeps the client's default; so does a value that is no number.
  EXPECT_EQ(client_->GetPropertyOrDefault(L"wzcfg://settings/Common/Absent", std::int32_t{3}), 3);
  EXPECT_EQ(client_->GetPropertyOrDefault(L"wzcfg://settings/Common/Text", std::int32_t{4}), 4);
  std::int32_t number = 0;
  EXPECT_EQ(client_->GetProperty(L"wzcfg://settings/Common/Absent", number), 3u);
}

TEST_F(RpcSettingsConcurrency, ClientEnumerationListsTheServersKeys) {
  StringList listed;
  ASSERT_EQ(client_->EnumerateProperties(PropertyPath(L"wzcfg://settings/Common"), listed), 0u);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (StringList{L"wzcfg://settings/Common/Big", L"wzcfg://settings/Common/List",
                                L"wzcfg://settings/Common/Number", L"wzcfg://settings/Common/Text"}));
  StringList other;
  ASSERT_EQ(client_->EnumerateProperties(PropertyPath(L"wzcfg://settings/Other"), other), 0u);
  EXPECT_EQ(other, (StringList{L"wzcfg://settings/Other/Elsewhere"}));
}

// The server sends a change as the typed event, then as the plain one: the value watcher is
// called first with the value the server read again, then the path watcher.
TEST_F(RpcSettingsConcurrency, OutsideEditOfTheServersFileReachesTheClientsWatchers) {
  watch_recorder watchers;
  const boost::signals2::scoped_connection by_value = client_->WatchProperty(watchers.values(), PropertyPath(kNumber));
  const boost::signals2::scoped_connection by_text = client_->WatchProperty(watchers.texts(), PropertyPath(kNumber));
  ASSERT_TRUE(ServerWatches(root::to_narrow(kNumber), root::to_narrow(kNumber)));
  ASSERT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12);

  EditServerIni("[Common]\r\nNumber=13\r\nBig=1099511627776\r\nText=served\r\nList=a;b\r\n");
  ASSERT_TRUE(watchers.wait_for(2)) << "nothing reached the client";
  // The ini store's values are texts (kind 7, a wide string).
  EXPECT_EQ(watchers.seen(), (std::vector<std::string>{"value wzcfg://settings/Common/Number 7 13",
                                                       "text wzcfg://settings/Common/Number"}));
  EXPECT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 13);
}

// The typed event waits until the client has handled it, at most 30 s: with the client's value
// watcher held, the plain event that follows comes 30 s after the typed one, not before, and
// not never.
TEST_F(RpcSettingsConcurrency, ATypedChangeEventWaitsAtMost30SecondsForAClientThatHoldsIt) {
  static constexpr auto kWait = std::chrono::seconds(30);
  // Shared with the watchers: the one holding the typed event may still be waking from its
  // wait when the test ends.
  struct moments {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> valued, texted;
    bool released = false;
  };
  const auto seen = std::make_shared<moments>();
  const boost::signals2::scoped_connection by_value =
      client_->WatchProperty(settings::ValueChangeCallback([seen](const PropertyPath&, const settings_lite::Value&) {
                               std::unique_lock guard(seen->lock);
                               seen->valued = std::chrono::steady_clock::now();
                               seen->changed.notify_all();
                               seen->changed.wait_for(guard, 2 * kWait, [&] { return seen->released; });
                             }),
                             PropertyPath(kNumber));
  const boost::signals2::scoped_connection by_text =
      client_->WatchProperty(settings::TextChangeCallback([seen](std::wstring) {
                               std::lock_guard guard(seen->lock);
                               seen->texted = std::chrono::steady_clock::now();
                               seen->changed.notify_all();
                             }),
                             PropertyPath(kNumber));
  ASSERT_TRUE(ServerWatches(root::to_narrow(kNumber), root::to_narrow(kNumber)));
  ASSERT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12);
  const auto edited = std::chrono::steady_clock::now();
  EditServerIni("[Common]\r\nNumber=17\r\n");
  std::unique_lock guard(seen->lock);
  const bool both = seen->changed.wait_for(guard, 2 * kWait, [&] { return seen->valued && seen->texted; });
  seen->released = true;
  seen->changed.notify_all();
  ASSERT_TRUE(both) << (seen->valued ? "the plain event never came" : "the typed event never came");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*seen->texted - *seen->valued);
  RecordProperty("plain_event_after_ms", static_cast<int>(waited.count()));
  // The server's wait begins after the edit, when it sends the typed event (which may reach the
  // client late on a loaded machine): the plain event comes no sooner than 30 s after the edit.
  EXPECT_GE(*seen->texted - edited, kWait) << "the typed event was not waited for 30 s";
  EXPECT_LT(waited, kWait + std::chrono::seconds(10)) << "waited longer than 30 s";
}

// The server quits and starts again: its announcement makes the client ask it for the settings
// events again (the bridge's recorded asks) and tell it the watch lists, so the next change of
// the file reaches the client's watchers without anyone on the client's side acting.
TEST_F(RpcSettingsConcurrency, ChangesReachTheClientAgainAfterTheServerStartsAgain) {
  watch_recorder watchers;
  const boost::signals2::scoped_connection by_value = client_->WatchProperty(watchers.values(), PropertyPath(kNumber));
  ASSERT_TRUE(ServerWatches("-", root::to_narrow(kNumber)));
  testing::event_recorder asked(DefaultChannel(), "event_routing.rpc.ask_to_resend_to_me.succeeded");
  ASSERT_NO_FATAL_FAILURE(RestartServer());
  ASSERT_TRUE(ServerWatches("-", root::to_narrow(kNumber))) << "the client did not announce its lists again";
  ASSERT_TRUE(asked.wait_for(1)) << "the client did not ask the new server for its events";
  // The server follows a file once it has been read.
  ASSERT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12);

  EditServerIni("[Common]\r\nNumber=14\r\n");
  ASSERT_TRUE(watchers.wait_for(1)) << "nothing reached the client";
  EXPECT_EQ(watchers.seen(), (std::vector<std::string>{"value wzcfg://settings/Common/Number 7 14"}));
}

// An empty or unparsable text would be a filter that matches every path, and every change of the
// server would go to every peer: texts that name no watchable store are skipped.
TEST_F(RpcSettingsConcurrency, AnnouncedTextsThatNameNoWatchableStoreAreSkipped) {
  const std::unique_ptr<peer_process> peer = StartPeer("junk_peer");
  ASSERT_EQ(peer->ask("junk settings_server"), "sent");
  EXPECT_EQ(server_->ask("watched"), "watched - -");
  EXPECT_EQ(server_->ask("kind wzcfg://settings/Common/Number"), "kind 0");
  EXPECT_EQ(ServerHolds().announced, 0u);
}

// The resident size of a process in kB, from /proc.
long ResidentKb(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// One announcement of 24,000 distinct paths costs the server well under a second (searching the
// list for each one cost 17.7 s); what one peer holds stops at its bound, and goes when it does.
TEST_F(RpcSettingsConcurrency, APeersFloodOfPathsIsCheapBoundedAndGoesWithThePeer) {
  std::unique_ptr<peer_process> peer = StartPeer("flood_peer");
  const double cpu_before = test::process_cpu_seconds(static_cast<int>(server_->pid()));
  const long resident_before = ResidentKb(server_->pid());
  ASSERT_EQ(peer->ask("flood settings_server 24000 A"), "sent");
  const double cpu_used = test::process_cpu_seconds(static_cast<int>(server_->pid())) - cpu_before;
  const long resident_after_one = ResidentKb(server_->pid());
  EXPECT_LT(cpu_used, 1.0);
  const std::size_t bound = settings::WatchList::kDefaultLimits.paths_per_peer;
  EXPECT_EQ(ServerHolds().announced, bound);
  ASSERT_EQ(peer->ask("flood settings_server 24000 B"), "sent");
  EXPECT_EQ(ServerHolds().announced, bound);
  const long resident_after_two = ResidentKb(server_->pid());
  std::printf(
      "24,000 announced paths: %.3f s of the server's CPU; resident %ld kB, %ld kB after one flood, %ld kB "
      "after two\n",
      cpu_used, resident_before, resident_after_one, resident_after_two);
  RecordProperty("server_cpu_ms", static_cast<int>(cpu_used * 1000));
  ASSERT_EQ(peer->quit(), 0);
  EXPECT_TRUE(ServerAnnounced(0)) << "the peer's paths outlived it";
  EXPECT_EQ(server_->ask("kind wzcfg://settings/A/K1"), "kind 0");
}

// Four peers flooding the path-only list each keep no more than their share (a sixteenth of the
// total), so a fifth peer (this process) still watches: the server takes its path and tells it
// of a change. When one peer's share was a quarter, four filled the total and the fifth peer's
// watch was dropped.
TEST_F(RpcSettingsConcurrency, FourPeersAtTheirShareLeaveRoomForAFifthPeersWatch) {
  const std::size_t share = settings::WatchList::kDefaultLimits.paths_per_peer;
  std::vector<std::unique_ptr<peer_process>> peers;
  for (int n = 1; n <= 4; ++n) {
    peers.push_back(StartPeer("share_peer_" + std::to_string(n)));
    ASSERT_EQ(peers.back()->ask("flood settings_server " + std::to_string(share + 100) + " P" + std::to_string(n)),
              "sent");
  }
  ASSERT_EQ(ServerHolds().announced, 4 * share);
  watch_recorder watchers;
  const boost::signals2::scoped_connection by_text = client_->WatchProperty(watchers.texts(), PropertyPath(kNumber));
  ASSERT_TRUE(ServerSays("kind " + root::to_narrow(kNumber), "kind 1")) << "the fifth peer's watch was dropped";
  ASSERT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12);

  EditServerIni("[Common]\r\nNumber=15\r\n");
  ASSERT_TRUE(watchers.wait_for(1)) << "nothing reached the fifth peer";
  EXPECT_EQ(watchers.seen(), (std::vector<std::string>{"text wzcfg://settings/Common/Number"}));
}

// Reads and enumerations of invented stores: each is answered (with the client's default), and
// the server keeps no accessor and no cache entry for any.
TEST_F(RpcSettingsConcurrency, ReadsOfInventedStoresLeaveNothingInTheServer) {
  ASSERT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12);
  const held_counts before = ServerHolds();
  for (int n = 0; n < 2000; ++n) {
    const std::wstring store = L"invented" + std::to_wstring(n);
    ASSERT_EQ(client_->GetPropertyOrDefault((L"wzcfg://" + store + L"/S/K").c_str(), std::int32_t{-1}), -1);
    if (n % 10 == 0) {
      ASSERT_EQ(client_->GetPropertyOrDefault((L"wzdef://" + store + L"/S/K").c_str(), L"d"), L"d");
      StringList listed;
      ASSERT_EQ(client_->EnumerateProperties(PropertyPath(L"wzcfg://" + store + L"/S"), listed), 0u);
      EXPECT_TRUE(listed.empty());
    }
  }
  EXPECT_EQ(ServerHolds(), before);
}

// The client watched before the server asked for its settings events, so those announcements
// reached nobody.
class RpcSettingsReadyConcurrency : public RpcSettingsConcurrency {
 protected:
  RpcSettingsReadyConcurrency() { server_asks_in_set_up_ = false; }
};

TEST_F(RpcSettingsReadyConcurrency, ClientsEndpointAnnouncementMakesTheClientAnnounceItsListsAgain) {
  watch_recorder watchers;
  const boost::signals2::scoped_connection by_text =
      client_->WatchProperty(watchers.texts(), PropertyPath(L"wzcfg://settings/Common/Text"));
  const boost::signals2::scoped_connection by_value =
      client_->WatchProperty(watchers.values(), PropertyPath(L"wzcfg://settings/Other"));
  testing::event_recorder ready(DefaultChannel(), "app.settings.ServerReady");
  ASSERT_NO_FATAL_FAILURE(ServerAsks());
  EXPECT_EQ(server_->ask("watched"), "watched - -");

  client_endpoint_->BroadcastEndPointInitializedEvent();
  ASSERT_TRUE(ready.wait_for(1, std::chrono::seconds(10))) << "the server did not say that it is ready";
  EXPECT_TRUE(ServerWatches("wzcfg://settings/Common/Text", "wzcfg://settings/Other"));
}

// A trusted peer that serves its endpoint, takes every call and never answers, and sends 1,300
// pipelined Connects naming that endpoint (or as many asks to be connected back to it) over 13
// connections: each Connect's call-back, each connect-back, once held a serving thread of the
// settings server for as long as the peer pleased, until every call the interface admits was
// held and every other process was refused. Now the calls the server makes to the peer have a
// limit (short here), and the peer's handshakes under way are bounded by its share.
class RpcServingStallConcurrency : public RpcSettingsConcurrency {
 protected:
  static std::int64_t ServerThreads(std::uint32_t pid) {
    return test::process_status_kib("Threads", static_cast<int>(pid));
  }
  static std::size_t ServerDescriptors(std::uint32_t pid) {
    std::error_code failure;
    const std::filesystem::directory_iterator listing("/proc/" + std::to_string(pid) + "/fd", failure);
    return failure ? 0 : static_cast<std::size_t>(std::distance(listing, std::filesystem::directory_iterator()));
  }
  struct stall_counts {
    int accepted = 0;  // connections the server made to the staller (its call-backs)
    int ended = 0;     // of them, those the server ended
    int answered = 0;  // the staller's calls that came back
  };
  static stall_counts Stalled(peer_process& staller) {
    std::istringstream words(staller.ask("stalled"));
    std::string tag;
    stall_counts counts;
    words >> tag >> counts.accepted >> counts.ended >> counts.answered;
    return counts;
  }
  // Once each of the staller's calls came back or holds a call-back (or seconds passed).
  static stall_counts StallHeld(peer_process& staller, int calls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    stall_counts counts = Stalled(staller);
    while (counts.accepted + counts.answered < calls && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      counts = Stalled(staller);
    }
    return counts;
  }
  // Once the server ended every call-back connection it made (or seconds passed).
  static stall_counts StallReleased(peer_process& staller) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    stall_counts counts = Stalled(staller);
    while (counts.ended < counts.accepted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      counts = Stalled(staller);
    }
    return counts;
  }
};

TEST_F(RpcServingStallConcurrency, APeerThatNeverAnswersCallBacksKeepsNoOtherProcessFromBeingServed) {
  constexpr int kShare = static_cast<int>(impl::ServerSecureContextManager::kMaxHandshakesPerProcess);
  constexpr auto kAnswered = std::chrono::seconds(2);
  constexpr int kCalls = 1300;
  ASSERT_EQ(server_->ask("callback-limit 1500"), "ok");
  const std::size_t descriptors_before = ServerDescriptors(server_->pid());
  for (const std::string kind : {"connect", "back"}) {
    SCOPED_TRACE(kind);
    peer_process staller(qel::test::sandbox_path("rpc"));
    ASSERT_TRUE(staller.started());
    const std::string name = "stall_" + kind;
    ASSERT_EQ(staller.ask("stall " + name + " settings_server 13 " + std::to_string(kCalls) + " " + kind),
              "stalling " + std::to_string(kCalls));
    const stall_counts held = StallHeld(staller, kCalls);
    ASSERT_GE(held.accepted + held.answered, kCalls) << "calls neither answered nor held";
    ASSERT_GT(held.accepted, 0) << "the server never called the staller";
    EXPECT_LE(held.accepted, kShare) << "call-backs beyond the peer's share";
    ASSERT_EQ(held.ended, 0) << "the stall is held while the probes run";

    const auto probed = std::chrono::steady_clock::now();
    const std::shared_ptr<impl::RpcEndpoint> probe = Open(root::to_wide("probe_" + kind));
    ASSERT_NE(probe, nullptr);
    EXPECT_NE(probe->GetSecureContext(impl::FullDescrFromConnectionName(L"settings_server")), nullptr)
        << "another process's Connect";
    EXPECT_LT(std::chrono::steady_clock::now() - probed, kAnswered);
    const auto read = std::chrono::steady_clock::now();
    EXPECT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12) << "another process's settings read";
    EXPECT_LT(std::chrono::steady_clock::now() - read, kAnswered);
    const std::int64_t threads = ServerThreads(server_->pid());
    RecordProperty("server_threads_" + kind, std::to_string(threads));
    EXPECT_LE(threads, 400);

    // The limit passes: the calls fail, and their connections go while the peer still holds them.
    const stall_counts released = StallReleased(staller);
    EXPECT_EQ(released.ended, released.accepted) << "call-back connections the server still holds";
    // Each call-back held a socket and a wake-up descriptor; the peer's own connections stay.
    EXPECT_LE(ServerDescriptors(server_->pid()), descriptors_before + kShare);
    staller.kill();
  }
}

// A server whose path-only list holds two paths in all, one per peer.
class RpcSettingsFullConcurrency : public RpcSettingsConcurrency {
 protected:
  RpcSettingsFullConcurrency() { server_limits_ = "1 2 2"; }
};

// Two peers fill the list; this process's watch is refused and waits. When one peer goes, the
// server tells this process that it is ready, this process announces its paths again, and the
// next change reaches its watcher. Before, the refused watch stayed lost after the peers left.
TEST_F(RpcSettingsFullConcurrency, AWatchRefusedWhileTheListWasFullIsTakenOnceRoomFrees) {
  std::unique_ptr<peer_process> first = StartPeer("full_peer_1");
  const std::unique_ptr<peer_process> second = StartPeer("full_peer_2");
  ASSERT_EQ(first->ask("flood settings_server 1 F1"), "sent");
  ASSERT_EQ(second->ask("flood settings_server 1 F2"), "sent");
  ASSERT_EQ(ServerHolds().announced, 2u);
  watch_recorder watchers;
  const boost::signals2::scoped_connection by_text = client_->WatchProperty(watchers.texts(), PropertyPath(kNumber));
  ASSERT_TRUE(ServerSays("waiting", "waiting 1")) << "the watch was not refused";
  EXPECT_EQ(server_->ask("kind " + root::to_narrow(kNumber)), "kind 0");
  ASSERT_EQ(client_->GetPropertyOrDefault(kNumber, std::int32_t{1}), 12);

  ASSERT_EQ(first->quit(), 0);
  ASSERT_TRUE(ServerSays("kind " + root::to_narrow(kNumber), "kind 1")) << "the refused watch was not taken";
  EXPECT_EQ(server_->ask("waiting"), "waiting 0");
  EditServerIni("[Common]\r\nNumber=16\r\n");
  ASSERT_TRUE(watchers.wait_for(1)) << "nothing reached the refused watcher";
  EXPECT_EQ(watchers.seen(), (std::vector<std::string>{"text wzcfg://settings/Common/Number"}));
}

// A peer refused for room cannot be told at an endpoint of its own when its announcement named
// none, or named its endpoint by a binding only: when room frees, the server's readiness goes to
// every peer, and such a peer announces again. One case at a time, each with the list full and
// the peer the only one waiting, and a holder that goes.
TEST_F(RpcSettingsFullConcurrency, APeerRefusedForRoomThatNamedNoEndpointOrABindingIsAskedByTheBroadcast) {
  std::vector<std::unique_ptr<peer_process>> holders;
  holders.push_back(StartPeer("full_peer_1"));
  holders.push_back(StartPeer("full_peer_2"));
  ASSERT_EQ(holders[0]->ask("flood settings_server 1 F1"), "sent");
  ASSERT_EQ(holders[1]->ask("flood settings_server 1 F2"), "sent");
  const struct {
    const char* name;
    const char* serve;  // the peer's command that opens its endpoint
    std::string tag;    // its path's section
    const char* option;
  } cases[] = {
      {"no endpoint", "serve", "U", " unnamed"},
      {"a binding only", "serve-bound", "B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ServerHolds().announced, 2u);
    const std::string path = "wzcfg://settings/" + c.tag + "/K0";
    holders.push_back(StartPeer("refused_peer_" + c.tag, c.serve));
    peer_process& refused = *holders.back();
    ASSERT_EQ(refused.ask("listen settings_server"), "status 0");
    ASSERT_EQ(refused.ask("flood settings_server 1 " + c.tag + c.option), "sent");
    ASSERT_TRUE(ServerSays("waiting", "waiting 1")) << "the announcement was not refused";
    EXPECT_EQ(server_->ask("kind " + path), "kind 0");

    ASSERT_EQ(holders.front()->quit(), 0);
    holders.erase(holders.begin());
    EXPECT_TRUE(ServerSays("kind " + path, "kind 1")) << "the refused peer did not announce again";
    EXPECT_EQ(server_->ask("waiting"), "waiting 0");
    EXPECT_NE(refused.ask("ready"), "ready 0");
  }
}

// Peers of two ordinary accounts and of root, at the default shares: the processes of one
// account fill its half of the total (eight at their 4,096 paths each) and a ninth waits; those of
// another ordinary account hold a share of their own (an account is its whole SID, which for two
// ordinary accounts differs only in the uid), and with them the total of 65,536 is full, so that
// a process of root finds no room either.
class RpcSettingsAccountsConcurrency : public RpcSettingsConcurrency {
 protected:
  static constexpr std::uint32_t kFirstAccount = 65534;
  static constexpr std::uint32_t kSecondAccount = 65533;
  RpcSettingsAccountsConcurrency() {
    server_environment_ = {"QEL_RPC_ALLOWED_UIDS=0," + std::to_string(kFirstAccount) + "," +
                           std::to_string(kSecondAccount)};
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "processes of other accounts need root";
    // Other accounts reach the RPC folder in the sandbox.
    std::filesystem::permissions(qel::test::sandbox_path(""), std::filesystem::perms(0711));
    RpcSettingsConcurrency::SetUp();
  }
  // A peer of the account that announces `count` paths of its own below `tag`.
  std::unique_ptr<peer_process> Flooding(const std::string& tag, std::uint32_t account, std::size_t count) {
    std::unique_ptr<peer_process> peer = StartPeer("account_peer_" + tag);
    if (account != 0) {
      EXPECT_EQ(peer->ask("become " + std::to_string(account)), "ok");
    }
    EXPECT_EQ(peer->ask("flood settings_server " + std::to_string(count) + " " + tag), "sent");
    return peer;
  }
};

TEST_F(RpcSettingsAccountsConcurrency, PeersOfTwoOrdinaryAccountsHoldAShareEach) {
  const settings::WatchList::Limits& limits = settings::WatchList::kDefaultLimits;
  const std::size_t share = limits.paths_per_peer;
  const std::size_t per_account = limits.paths_per_account / share;  // 8
  std::vector<std::unique_ptr<peer_process>> peers;
  for (std::size_t n = 0; n < per_account; ++n)
    peers.push_back(Flooding("A" + std::to_string(n), kFirstAccount, share + 1));
  ASSERT_EQ(ServerHolds().announced, limits.paths_per_account);
  peers.push_back(Flooding("A_over", kFirstAccount, 1));
  EXPECT_EQ(ServerHolds().announced, limits.paths_per_account) << "beyond the account's share";
  EXPECT_TRUE(ServerSays("waiting", "waiting 1"));
  for (std::size_t n = 0; n < per_account; ++n)
    peers.push_back(Flooding("B" + std::to_string(n), kSecondAccount, share));
  EXPECT_EQ(ServerHolds().announced, limits.paths_in_all) << "the second account's share";
  EXPECT_EQ(server_->ask("kind wzcfg://settings/B7/K4095"), "kind 1");
  peers.push_back(Flooding("R", 0, 1));
  EXPECT_EQ(ServerHolds().announced, limits.paths_in_all) << "beyond the total";
  EXPECT_TRUE(ServerSays("waiting", "waiting 2"));
  EXPECT_EQ(server_->ask("kind wzcfg://settings/R/K0"), "kind 0");
}

}  // namespace
}  // namespace qel::event_routing::rpc::settings_tests
