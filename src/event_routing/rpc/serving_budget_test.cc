// The settings server (a product's serving process, integration mode 13) at the scale a machine
// gives it: a descriptor limit of 20,000, so 4,096 connections in all and a counted budget of
// 96 MiB. A peer process holds what it can, once as root (the server's own account) and once as
// another admitted account: calls announced by their headers alone (six connections, 16 MiB
// announced on each, no byte of a body), or outputs full of faults it takes slowly (seven
// connections of 275,000 calls each, 16 KiB read from each every 500 ms and as many calls sent
// again). While it holds, honest processes of both accounts are served in every round their
// three kinds of call: a small settings read, a watch announcement of 1,100 paths (an 80 KB
// call) and a read of a 1,048,576-character value through the layer's client; and the server's
// resident memory stays within the documented total of its peers' budget (128 MiB) and 32 MiB.
// When the headers reserved what they announced, the 80 KB call and the large read were refused
// in every round; when the output counted its faults by their bytes, the server grew to 337 MB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/rpc/testing/peer_process.h"
#include "process_memory.h"
#include "sandbox.h"

namespace qel::event_routing::rpc::budget_tests {
namespace {

using testing::peer_process;

constexpr const char* kOtherAccount = "65534";
constexpr std::size_t kLargeValue = 1048576;
// The documented total of what peers may make the server hold, and one process's share of it (a
// third of the counted 96 MiB).
constexpr std::int64_t kTotalKib = 128 * 1024;
constexpr std::int64_t kProcessShareKib = 32 * 1024;

class RpcServingBudgetBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a second account's processes need root";
    std::filesystem::permissions(qel::test::sandbox_path(""), std::filesystem::perms(0711));
    const std::string ini = qel::test::sandbox_path("server_data");
    const std::string def = qel::test::sandbox_path("server_setup");
    qel::test::write_file(ini + "/settings.ini",
                          "[Common]\r\nNumber=12\r\nBig=" + std::string(kLargeValue, 'v') + "\r\n");
    qel::test::write_file(def + "/.keep", "");
    // ASan keeps what is freed in a quarantine of its own (256 MiB by default): the bound is the
    // server's, so its quarantine is kept small.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    server_ = std::make_unique<peer_process>(
        qel::test::sandbox_path("rpc"), std::vector<std::string>{"prlimit", "--nofile=20000:20000"},
        std::vector<std::string>{std::string("QEL_RPC_ALLOWED_UIDS=0,") + kOtherAccount,
                                 std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                     ":quarantine_size_mb=8:thread_local_quarantine_size_kb=256"},
        QEL_RPC_SETTINGS_SERVER);
    ASSERT_TRUE(server_->started());
    ASSERT_EQ(server_->ask("start " + ini + " " + def), "mode 13");
    ASSERT_EQ(server_->ask("serve settings_server"), "ok");
    for (const std::string uid : {"0", kOtherAccount}) {
      auto honest = Peer();
      ASSERT_EQ(honest->ask("serve honest_" + uid), "ok");
      if (uid != "0") {
        ASSERT_EQ(honest->ask("become " + uid), "ok");
      }
      honest_.push_back(std::move(honest));
    }
    ASSERT_NO_FATAL_FAILURE(HonestRound("before"));
    resident_before_ = ResidentKib();
  }
  void TearDown() override {
    honest_.clear();
    server_.reset();
  }

  static std::unique_ptr<peer_process> Peer() {
    return std::make_unique<peer_process>(qel::test::sandbox_path("rpc"), std::vector<std::string>{},
                                          std::vector<std::string>{}, QEL_RPC_SETTINGS_SERVER);
  }
  std::int64_t ResidentKib() const { return qel::test::process_status_kib("VmRSS", static_cast<int>(server_->pid())); }

  // Each honest process's three calls, served.
  void HonestRound(const std::string& round) {
    for (std::size_t i = 0; i < honest_.size(); ++i) {
      SCOPED_TRACE(round + ", honest process " + std::to_string(i));
      peer_process& honest = *honest_[i];
      EXPECT_EQ(honest.ask("read settings_server wzcfg://settings/Common/Number"), "read 1 0 2") << "a small read";
      EXPECT_EQ(honest.ask("watch-paths settings_server 1100 R" + std::to_string(i)), "delivered 0")
          << "a watch announcement of 1,100 paths";
      EXPECT_EQ(honest.ask("read settings_server wzcfg://settings/Common/Big"),
                "read 1 0 " + std::to_string(kLargeValue))
          << "the large read";
    }
  }

  // What the server's peers hold of its budget: in all, and the peer process `pid`.
  std::pair<std::uint64_t, std::uint64_t> Budget(std::uint32_t pid) {
    std::istringstream words(server_->ask("budget " + std::to_string(pid)));
    std::string tag;
    std::uint64_t in_all = 0, of_process = 0;
    words >> tag >> in_all >> of_process;
    EXPECT_EQ(tag, "budget");
    return {in_all, of_process};
  }

  // Honest rounds while the attacker holds; the server's resident memory after each, more than
  // before the attack (measured from there: under AddressSanitizer the server alone is resident
  // in over 100 MiB) by no more than the documented total and 32 MiB, nor by more than the
  // attacker's share and 48 MiB (the honest calls' buffers, the allocator's own: when each fault
  // waiting in an output was an object of its own counted by its bytes, 140 MB with the shares).
  void RoundsWhileItHolds(peer_process& attacker, const std::string& holding) {
    std::int64_t most = 0;
    for (int round = 1; round <= 3; ++round) {
      HonestRound("round " + std::to_string(round));
      most = std::max(most, ResidentKib());
      EXPECT_EQ(attacker.ask("attack").substr(0, holding.size()), holding) << "the attack holds, round " << round;
    }
    const std::int64_t grown = most - resident_before_;
    RecordProperty("resident_before_kib", static_cast<int>(resident_before_));
    RecordProperty("resident_growth_kib", static_cast<int>(grown));
    EXPECT_LE(grown, kTotalKib + 32 * 1024) << "kB more resident while the attack held";
    EXPECT_LE(grown, kProcessShareKib + 48 * 1024) << "kB more resident while the attack held";
  }

  std::unique_ptr<peer_process> server_;
  std::vector<std::unique_ptr<peer_process>> honest_;
  std::int64_t resident_before_ = 0;
};

TEST_F(RpcServingBudgetBounds, HeadersAnnouncingTheBudgetKeepNoHonestProcessFromBeingServed) {
  for (const std::string uid : {"0", kOtherAccount}) {
    SCOPED_TRACE("the attacker as uid " + uid);
    auto attacker = Peer();
    if (uid != "0") {
      ASSERT_EQ(attacker->ask("become " + uid), "ok");
    }
    ASSERT_EQ(attacker->ask("fill-headers settings_server 6 " + std::to_string(16u << 20)), "filled 6 refused 0");
    EXPECT_EQ(Budget(attacker->pid()).second, 0u) << "headers alone hold nothing";
    RoundsWhileItHolds(*attacker, "attack 6 ");
    attacker.reset();
  }
}

TEST_F(RpcServingBudgetBounds, OutputsFullOfFaultsTakenSlowlyKeepNoHonestProcessFromBeingServed) {
  for (const std::string uid : {"0", kOtherAccount}) {
    SCOPED_TRACE("the attacker as uid " + uid);
    auto attacker = Peer();
    if (uid != "0") {
      ASSERT_EQ(attacker->ask("become " + uid), "ok");
    }
    const std::string filling = attacker->ask("fill-output settings_server 7 275000");
    ASSERT_EQ(filling.rfind("filling ", 0), 0u) << filling;
    RecordProperty("attacker_" + uid, filling);
    const auto [in_all, of_attacker] = Budget(attacker->pid());
    RecordProperty("attacker_holds_" + uid, std::to_string(of_attacker));
    EXPECT_GT(of_attacker, 8u << 20) << "the attacker holds outputs";
    EXPECT_LE(of_attacker, 32u << 20) << "no more than its process's share (a third of 96 MiB)";
    RoundsWhileItHolds(*attacker, "attack ");
    attacker.reset();
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc::budget_tests
