// The settings service across processes: a serving process (the helper with the service's
// export, integration mode 13) and this process as a settings client (mode 10), wired as a
// product's owner wires them: each endpoint asks the other to resend the settings traffic to it,
// and the server's endpoint accepts the settings requests. The client's reads and enumerations
// are answered from the server's settings.ini.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/testing/peer_process.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/settings_module.h"

namespace qel::event_routing::rpc::settings_tests {
namespace {

using settings::PropertyPath;
using settings::StringList;
using testing::peer_process;

constexpr const char* kServerIni =
    "[Common]\r\nNumber=12\r\nBig=1099511627776\r\nText=served\r\nList=a;b\r\n[Other]\r\nElsewhere=1\r\n";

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
    ASSERT_EQ(server_->ask("ask " + client_name_), "status 0 0");
    client_ = std::make_shared<settings::SettingsModule>();
    ASSERT_EQ(client_->GetIntegrationMode(), settings::ModeClientProcess);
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

}  // namespace
}  // namespace qel::event_routing::rpc::settings_tests
