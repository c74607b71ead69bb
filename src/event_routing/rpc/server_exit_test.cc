// A settings server that quits while its peers' connections end: eight peers, each holding 16
// connection records, are killed at moments spread over the last 40 ms before the quit, all
// processes on two processors. The run-downs of those records once ran the disconnection
// handlers of module objects freed at exit (a use after free) and announced to the event routing
// and serialization modules after they went (an abort). The server ends with its own exit code;
// a sanitizer's report would change it.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/testing/peer_process.h"
#include "sandbox.h"

namespace qel::event_routing::rpc {
namespace {

using testing::peer_process;

// "taskset -c <a>,<b>" with the first two processors this process may use.
std::vector<std::string> on_two_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::string list;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    list += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
  }
  return {"taskset", "-c", list};
}

class RpcServerExit : public testing::BridgeFixture {
 protected:
  static constexpr int kPeers = 8;
  static constexpr int kRecordsEach = 16;
  static constexpr auto kSpread = std::chrono::milliseconds(40);
  static constexpr int kRounds = 8;

  void SetUp() override {
    BridgeFixture::SetUp();
    ini_ = qel::test::sandbox_path("server_data");
    def_ = qel::test::sandbox_path("server_setup");
    qel::test::write_file(ini_ + "/settings.ini", "[Common]\r\nNumber=12\r\n");
    qel::test::write_file(def_ + "/.keep", "");
  }

  // One round: the server's exit status.
  int Round(int round) {
    const std::vector<std::string> pinned = on_two_processors();
    const std::string folder = qel::test::sandbox_path("rpc");
    peer_process server(folder, pinned, {}, QEL_RPC_SETTINGS_SERVER);
    EXPECT_EQ(server.ask("start " + ini_ + " " + def_), "mode 13");
    EXPECT_EQ(server.ask("serve settings_server"), "ok");
    std::vector<std::unique_ptr<peer_process>> peers;
    // Each peer serves its names at sockets of its own (no runtime behind them: the call-backs
    // fail at once) and connects under each.
    for (int n = 0; n < kPeers; ++n) {
      const std::string names =
          std::to_string(kRecordsEach) + " r" + std::to_string(round) + "p" + std::to_string(n) + "_";
      peers.push_back(std::make_unique<peer_process>(folder, pinned));
      EXPECT_EQ(peers.back()->ask("hollow-names " + names), "ok");
      peers.back()->send("connect-names settings_server " + names);
    }
    for (int n = 0; n < kPeers; ++n)
      EXPECT_EQ(peers[n]->read_reply(), "connected " + std::to_string(kRecordsEach) + " 0");

    // The peers go at moments spread over the last stretch before the quit.
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kPeers; ++n) {
      std::this_thread::sleep_until(start + kSpread * n / kPeers);
      peers[n]->kill();
    }
    std::this_thread::sleep_until(start + kSpread);
    return server.quit();
  }

  std::string ini_;
  std::string def_;
};

TEST_F(RpcServerExit, AServerQuittingWhilePeersWithRecordsAreKilledEndsWithItsOwnExitCode) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(Round(round), 0);
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc
