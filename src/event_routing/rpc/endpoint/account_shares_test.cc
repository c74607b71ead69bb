// What the processes of every account hold at the endpoints of this process, at the shares'
// defaults: connection records, handshakes under way and resend targets each stop at a share per
// account and at a total over all accounts, and what a record or target held goes back when it
// goes, also when its endpoint shuts down with it. Accounts are keys here (the serving side
// takes them from the caller's token); processes of each are many pids, each within its own
// share.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "root/text.h"

namespace qel::event_routing::rpc {
namespace {

using impl::ServerSecureContextManager;
using impl::serving_room;

constexpr std::size_t kPerProcess = ServerSecureContextManager::kMaxHandshakesPerProcess;
constexpr std::size_t kTargetsPerProcess = impl::RpcEndpoint::kMaxAskedTargetsPerProcess;

class RpcAccountShares : public testing::ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    endpoint_ = Open(L"x_end");
    manager_ = endpoint_->GetServerSecureContextManager();
  }
  void TearDown() override {
    manager_.reset();
    endpoint_.reset();
    ModuleFixture::TearDown();
  }
  impl::serving_room& Room() { return *manager_->Room(); }

  // The first pid of the account's processes: each account has pids of its own.
  static std::uint32_t FirstPid(const std::string& account) { return 1000 * (account[0] - 'a' + 1); }

  // Records of clients "<account><n>" for the account's processes, each up to its share; the
  // records made.
  std::size_t MakeRecords(const std::string& account, std::size_t count) {
    std::size_t made = 0;
    for (std::size_t n = 0; n < count; ++n) {
      const full_endpoint_descr client =
          impl::FullDescrFromConnectionName(root::to_wide(account + "_client_" + std::to_string(n)));
      const auto pid = static_cast<std::uint32_t>(FirstPid(account) + n / kPerProcess);
      if (const auto record = manager_->AddConnection(client, pid, 0, account)) {
        records_.push_back(record);
        ++made;
      }
    }
    return made;
  }
  // Handshakes under way of the account's processes, each up to its share; those begun.
  std::size_t BeginHandshakes(const std::string& account, std::size_t count) {
    std::size_t begun = 0;
    for (std::size_t n = 0; n < count; ++n)
      if (manager_->BeginHandshake(FirstPid(account) + static_cast<std::uint32_t>(n / kPerProcess), 0, {}, account))
        ++begun;
    return begun;
  }
  // Asks of the account's processes over connections of their own, each process up to its share
  // of targets; those served.
  std::size_t Ask(const std::string& account, std::size_t count) {
    std::size_t served = 0;
    for (std::size_t n = 0; n < count; ++n) {
      impl::ConnectionContextData connection;
      connection.client_pid = FirstPid(account) + static_cast<std::uint32_t>(n / kTargetsPerProcess);
      connection.client_account = account;
      connection.connection_number = connection.client_pid;
      const std::wstring asker = root::to_wide(account + "_asker_" + std::to_string(connection.client_pid));
      if (endpoint_->AskForResendingServerImpl(connection, "[event]event_routing.shares." + account + std::to_string(n),
                                               asker, 0, 0) == 0)
        ++served;
    }
    return served;
  }

  std::shared_ptr<impl::RpcEndpoint> endpoint_;
  std::shared_ptr<ServerSecureContextManager> manager_;
  std::vector<std::shared_ptr<impl::ConnectionContextData>> records_;
};

TEST_F(RpcAccountShares, RecordsStopAtTheAccountsShareAndAtTheTotalAndGoBack) {
  constexpr auto kShare = serving_room::kRecords.per_account;
  constexpr auto kTotal = serving_room::kRecords.in_all;
  static_assert(kShare == 512 && kTotal == 1024, "the table of limits names these");
  EXPECT_EQ(MakeRecords("a", kShare + 100), kShare) << "ten processes of one account";
  EXPECT_EQ(Room().records.held_by("a"), kShare);
  EXPECT_EQ(MakeRecords("b", kShare + 100), kTotal - kShare) << "another account's share";
  EXPECT_EQ(MakeRecords("c", 10), 0u) << "the total is reached";
  EXPECT_FALSE(manager_->BeginHandshake(FirstPid("c"), 0, L"ncalrpc:[c_new]", "c"))
      << "a handshake that would make a record is refused at once";
  EXPECT_TRUE(manager_->BeginHandshake(FirstPid("c"), 0, {}, "c")) << "one that makes none is not";
  manager_->EndHandshake(FirstPid("c"), 0, "c");

  ASSERT_TRUE(manager_->RemoveConnection(records_.front().get()));
  EXPECT_EQ(Room().records.held_in_all(), kTotal - 1);
  EXPECT_EQ(MakeRecords("c", 1), 1u) << "a record that went gave its room back";
  EXPECT_EQ(MakeRecords("a", 1), 0u) << "to the total, not to its account";
}

TEST_F(RpcAccountShares, HandshakesUnderWayStopAtTheAccountsShareAndAtTheTotal) {
  constexpr auto kShare = serving_room::kHandshakes.per_account;
  constexpr auto kTotal = serving_room::kHandshakes.in_all;
  static_assert(kShare == 128 && kTotal == 256, "the table of limits names these");
  EXPECT_EQ(BeginHandshakes("a", kShare + 64), kShare) << "three processes of one account";
  EXPECT_EQ(BeginHandshakes("b", kShare + 64), kTotal - kShare);
  EXPECT_EQ(BeginHandshakes("c", 1), 0u) << "the total is reached";
  EXPECT_EQ(Room().handshakes.held_in_all(), kTotal);
  manager_->EndHandshake(FirstPid("a"), 0, "a");
  EXPECT_EQ(BeginHandshakes("c", 1), 1u) << "a handshake that ended gave its room back";
}

TEST_F(RpcAccountShares, ResendTargetsStopAtTheAccountsShareAndAtTheTotalAndGoBack) {
  constexpr auto kShare = serving_room::kAskedTargets.per_account;
  constexpr auto kTotal = serving_room::kAskedTargets.in_all;
  static_assert(kShare == 4096 && kTotal == 8192, "the table of limits names these");
  EXPECT_EQ(Ask("a", kShare + kTargetsPerProcess), kShare) << "five processes of one account";
  EXPECT_EQ(Room().asked_targets.held_by("a"), kShare);
  EXPECT_EQ(Ask("b", kShare + kTargetsPerProcess), kTotal - kShare);
  EXPECT_EQ(Ask("c", 1), 0u) << "the total is reached";

  impl::ConnectionContextData first;
  first.client_pid = FirstPid("a");
  first.client_account = "a";
  first.connection_number = first.client_pid;
  endpoint_->UnregisterResendToByConnectionContext(first);
  endpoint_->RemoveEmptyResenders().clear();
  EXPECT_EQ(Room().asked_targets.held_by("a"), kShare - kTargetsPerProcess) << "one process's connection ended";
  EXPECT_EQ(Ask("c", 1), 1u);

  endpoint_->Shutdown();
  EXPECT_EQ(Room().asked_targets.held_in_all(), 0u) << "the endpoint's table went with all it held";
}

TEST_F(RpcAccountShares, AnEndpointThatGoesGivesBackTheRecordsItHeld) {
  ASSERT_EQ(MakeRecords("a", 100), 100u);
  const std::shared_ptr<serving_room> room = manager_->Room();
  records_.clear();
  manager_.reset();
  endpoint_->Shutdown();
  endpoint_.reset();
  impl::testing::ReplaceModuleState();  // the endpoint goes with the module's tables
  EXPECT_EQ(room->records.held_in_all(), 0u);
}

// A peer over a share is refused at every call: the first refusal is reported, then one report
// a minute with the refusals since the last.
TEST(RpcRefusalNotice, OneReportAMinuteCountsTheRefusalsSinceTheLast) {
  static_assert(impl::refusal_notice::kSecondsBetweenReports == 60);
  impl::refusal_notice notice;
  const struct {
    std::int64_t at;
    std::uint64_t reported;
  } refusals[] = {{1000, 1}, {1001, 0}, {1030, 0}, {1059, 0}, {1060, 4}, {1061, 0}, {1119, 0}, {1120, 3}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.at);
    EXPECT_EQ(notice.note(refusal.at), refusal.reported);
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc
