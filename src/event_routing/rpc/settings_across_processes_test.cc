// The settings service across processes: a serving process (the helper with the service's
// export, integration mode 13) and this process as a settings client (mode 10), wired as a
// product's owner wires them: each endpoint asks the other to resend the settings traffic to it,
// and the server's endpoint accepts the settings requests. The client's reads and enumerations
// are answered from the server's settings.ini; an outside edit of that file reaches the client's
// watchers; the client's announcement that its endpoint is ready makes the server say that it is
// ready, on which the client tells the server its watch lists again.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/testing/peer_process.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/settings_module.h"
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
                                             std::vector<std::string>{}, QEL_RPC_SETTINGS_SERVER);
    ASSERT_TRUE(server_->started());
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

  // An editor's save: the new content under another name, renamed over the file.
  void EditServerIni(const std::string& content) {
    const std::string ini = qel::test::sandbox_path("server_data/settings.ini");
    qel::test::write_file(ini + ".new", content);
    ASSERT_EQ(std::rename((ini + ".new").c_str(), ini.c_str()), 0);
  }

  bool server_asks_in_set_up_ = true;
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

}  // namespace
}  // namespace qel::event_routing::rpc::settings_tests
