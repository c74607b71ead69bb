// What the processes of one account can make the settings server's bridge hold, at the scale a
// local user reaches: 150 processes each at its share of connection records and resend targets;
// 40 processes each stalling 64 Connects whose call to the named endpoint never answers. The
// server (mode 13, 20,000 descriptors, admitting root and uid 65534) holds for the account no more
// than the account's share, spends little processor time and memory on the rest, and gives back
// what they held when they go; meanwhile honest processes of both accounts are served. The
// attackers are children of one helper, each a process of its own, so that 150 of them are cheap.
//
// Another account cannot serve an endpoint in the server's RPC folder (it is the server's, open to
// others for reaching it only), so its Connects never pass the check that the caller serves the
// endpoint it names, and it holds no record: its honest process makes the calls that need none
// (the endpoint's ping, ad-hoc events of 80 KB and of 2 MiB), and its stallers ask to be
// connected back to an endpoint a process of the server's account serves and that never answers,
// which holds each connect-back until the serving thread's call limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/testing/peer_process.h"
#include "process_memory.h"
#include "sandbox.h"

namespace qel::event_routing::rpc {
namespace {

using impl::serving_room;
using testing::peer_process;

constexpr uid_t kOther = 65534;
constexpr auto kLongAnswer = std::chrono::seconds(120);
constexpr std::int64_t kSlackKib = 32 * 1024;
// The limit of the calls a serving thread makes to a peer (the layer's default).
constexpr auto kServingCallLimit = std::chrono::seconds(5);

// What the bridge's endpoints of the server hold for peers of every account.
struct room_counts {
  std::size_t records = 0, handshakes = 0, targets = 0;
  friend bool operator==(const room_counts&, const room_counts&) = default;
  friend void PrintTo(const room_counts& room, std::ostream* out) {
    *out << room.records << " records, " << room.handshakes << " handshakes under way, " << room.targets
         << " resend targets";
  }
};

class RpcAccountBounds : public testing::BridgeFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a second account's processes need root";
    BridgeFixture::SetUp();
    std::filesystem::permissions(qel::test::sandbox_root(), std::filesystem::perms(0711));
    const std::string ini = qel::test::sandbox_path("server_data");
    const std::string def = qel::test::sandbox_path("server_setup");
    qel::test::write_file(ini + "/settings.ini",
                          "[Common]\r\nNumber=12\r\nHuge=" + std::string(kHugeCharacters, 'h') + "\r\n");
    qel::test::write_file(def + "/.keep", "");
    const char* inherited = std::getenv("ASAN_OPTIONS");
    // Freed memory goes back at once (no sanitizer quarantine), so that the resident set shows
    // what the server holds.
    const std::string sanitizer =
        "ASAN_OPTIONS=" + (inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "") +
        "quarantine_size_mb=0";
    server_ = std::make_unique<peer_process>(
        Folder(), std::vector<std::string>{"prlimit", "--nofile=20000:20000"},
        std::vector<std::string>{"QEL_RPC_ALLOWED_UIDS=0," + std::to_string(kOther), sanitizer},
        QEL_RPC_SETTINGS_SERVER);
    ASSERT_TRUE(server_->started());
    ASSERT_EQ(server_->ask("start " + ini + " " + def), "mode 13");
    ASSERT_EQ(server_->ask("serve settings_server"), "ok");
    ASSERT_EQ(server_->ask("watch-adhoc honest.adhoc"), "ok");
    honest_root_ = std::make_unique<peer_process>(Folder(), std::vector<std::string>{}, std::vector<std::string>{},
                                                  QEL_RPC_SETTINGS_SERVER);
    ASSERT_EQ(honest_root_->ask("serve honest_root"), "ok");
    honest_other_ = Process(kOther);
    ASSERT_NO_FATAL_FAILURE(Round("before"));  // the root process connects here
    baseline_ = Room();
    ASSERT_EQ(baseline_, (room_counts{1, 0, 0})) << "the honest process's own record";
  }
  void TearDown() override {
    attackers_.reset();
    honest_other_.reset();
    honest_root_.reset();
    server_.reset();
    BridgeFixture::TearDown();
  }

  static std::string Folder() { return qel::test::sandbox_path("rpc"); }
  // A helper process of the bridge's tests running as the account, with a root of its own.
  static std::unique_ptr<peer_process> Process(uid_t uid) {
    std::vector<std::string> prefix;
    std::vector<std::string> extra;
    if (uid != 0) {
      const std::string root = qel::test::sandbox_path("root_of_" + std::to_string(uid));
      std::filesystem::create_directories(root);
      EXPECT_EQ(::chown(root.c_str(), uid, uid), 0);
      const std::string id = std::to_string(uid);
      prefix = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
      extra = {"QEL_ROOT=" + root};
    }
    auto made = std::make_unique<peer_process>(Folder(), prefix, extra);
    EXPECT_TRUE(made->started());
    return made;
  }
  std::string AskLong(peer_process& process, const std::string& command) {
    process.send(command);
    return process.read_reply(kLongAnswer);
  }

  room_counts Room() {
    std::istringstream words(server_->ask("room"));
    std::string tag;
    room_counts room;
    words >> tag >> room.records >> room.handshakes >> room.targets;
    EXPECT_EQ(tag, "room");
    return room;
  }
  // Whether the room came to `expected` within seconds (only its handshakes under way compared
  // when `handshakes_only`).
  bool RoomBecomes(const room_counts& expected, std::chrono::seconds limit = std::chrono::seconds(20),
                   bool handshakes_only = false) {
    const auto matches = [&](const room_counts& room) {
      return handshakes_only ? room.handshakes == expected.handshakes : room == expected;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    room_counts last = Room();
    while (!matches(last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      last = Room();
    }
    EXPECT_TRUE(matches(last)) << ::testing::PrintToString(last);
    return matches(last);
  }
  std::int64_t ServerKib(const char* field) {
    return test::process_status_kib(field, static_cast<int>(server_->pid()));
  }

  // One round of the honest processes' calls, each of which must be served. The root process:
  // a small settings read, its watch announcement of 1,100 paths (about 80 KB), the read of a
  // value of 1,048,576 characters. The other account's: the endpoint's ping, ad-hoc events of
  // 40,960 and of 1,048,576 characters (80 KB and 2 MiB), both seen by the server.
  void Round(const std::string& label) {
    SCOPED_TRACE("round " + label);
    EXPECT_EQ(honest_root_->ask("read settings_server wzcfg://settings/Common/Number"), "read 1 0 2");
    EXPECT_EQ(honest_root_->ask("flood settings_server 1100 " + label), "sent");
    EXPECT_EQ(honest_root_->ask("read settings_server wzcfg://settings/Common/Huge"),
              "read 1 0 " + std::to_string(kHugeCharacters));
    EXPECT_EQ(honest_other_->ask("ping settings_server"), "alive");
    EXPECT_EQ(honest_other_->ask("adhoc honest.adhoc 40960"), "sent");
    EXPECT_EQ(honest_other_->ask("adhoc honest.adhoc " + std::to_string(kHugeCharacters)), "sent");
    adhoc_sent_ += 2;
    const std::string seen = "seen " + std::to_string(adhoc_sent_) + " " + std::to_string(kHugeCharacters);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string last = server_->ask("adhoc-seen honest.adhoc");
    while (last != seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      last = server_->ask("adhoc-seen honest.adhoc");
    }
    EXPECT_EQ(last, seen) << "the other account's ad-hoc events";
  }

  static constexpr std::size_t kHugeCharacters = 1'048'576;
  std::unique_ptr<peer_process> server_;
  std::unique_ptr<peer_process> honest_root_;
  std::unique_ptr<peer_process> honest_other_;
  std::unique_ptr<peer_process> attackers_;
  room_counts baseline_;
  int adhoc_sent_ = 0;
};

// Each of 150 processes serves 64 names and, under each, makes a record and asks for 16 resend
// targets: 9,600 records and 153,600 targets once, 248 MB and 22.7 s of the server's processor
// time, none of it given back when they left.
TEST_F(RpcAccountBounds, OneAccountsProcessesHoldAtMostItsShareOfRecordsAndResendTargets) {
  constexpr int kProcesses = 150;
  constexpr int kNames = static_cast<int>(impl::ServerSecureContextManager::kMaxHandshakesPerProcess);
  constexpr int kAsksPerName = static_cast<int>(impl::RpcEndpoint::kMaxAskedTargetsPerProcess) / kNames;
  constexpr std::size_t kAsked = std::size_t{kProcesses} * kNames * kAsksPerName;
  for (const uid_t uid : {uid_t{0}, kOther}) {
    SCOPED_TRACE("attackers of uid " + std::to_string(uid));
    const double cpu_before = test::process_cpu_seconds(static_cast<int>(server_->pid()));
    const std::int64_t resident_before = ServerKib("VmRSS");
    attackers_ = Process(uid);
    const std::string names = "u" + std::to_string(uid) + "_{n}_";
    const std::string answer = AskLong(
        *attackers_, "fork " + std::to_string(kProcesses) + " hollow-names " + std::to_string(kNames) + " " + names +
                         ";names-ask " + std::to_string(kNames) + " " + names + " " + std::to_string(kAsksPerName) +
                         " [event]flood.{n}. settings_server " + std::to_string(kNames / 4));
    const double cpu_used = test::process_cpu_seconds(static_cast<int>(server_->pid())) - cpu_before;
    const std::int64_t grown = ServerKib("VmRSS") - resident_before;
    RecordProperty("server_cpu_ms_uid_" + std::to_string(uid), static_cast<int>(cpu_used * 1000));
    RecordProperty("server_rss_growth_kib_uid_" + std::to_string(uid), std::to_string(grown));
    // The root processes take the rest of their account's share (the honest process holds one
    // record of it); another account's hold nothing.
    const std::size_t targets = uid == 0 ? serving_room::kAskedTargets.per_account : 0;
    EXPECT_EQ(answer, "asked " + std::to_string(targets) + " " + std::to_string(kAsked - targets));
    const room_counts held = uid == 0 ? room_counts{serving_room::kRecords.per_account, 0, targets} : baseline_;
    EXPECT_EQ(Room(), held);
    EXPECT_LE(cpu_used, 10.0) << "seconds of the server's processor time";
    EXPECT_LE(grown, kSlackKib) << "KiB the server grew by";
    for (int round = 0; round < 3; ++round) Round(std::to_string(uid) + "_" + std::to_string(round));
    EXPECT_EQ(Room(), held) << "held through the rounds";
    EXPECT_EQ(attackers_->ask("unfork"), "ok");
    EXPECT_TRUE(RoomBecomes(baseline_)) << "what the processes held went with them";
    Round(std::to_string(uid) + "_after");
  }
}

// 40 processes each send 64 pipelined Connects whose call-back never answers, or asks to be
// connected back to an endpoint that never answers (each held until the serving thread's call
// limit, 5 s, and sent again then): each held a serving thread, 2,180 threads in all, where one
// process could hold 64.
TEST_F(RpcAccountBounds, FortyStallingProcessesOfOneAccountHoldAtMostItsShareOfHandshakesAndThreads) {
  constexpr int kProcesses = 40;
  constexpr int kCalls = static_cast<int>(impl::ServerSecureContextManager::kMaxHandshakesPerProcess);
  constexpr int kConnections = kCalls / static_cast<int>(impl::ServerSecureContextManager::kMaxHandshakesPerConnection);
  constexpr std::size_t kShare = serving_room::kHandshakes.per_account;
  // The other account's Connects name an endpoint that a process of the server's account serves
  // and that never answers.
  const std::unique_ptr<peer_process> stall_point = Process(0);
  ASSERT_EQ(stall_point->ask("stall stall_point settings_server 1 0 connect"), "stalling 0");
  struct attack {
    uid_t uid;
    std::string stall;
  };
  for (const attack& a :
       {attack{0, "stall u0_{n} settings_server"}, attack{kOther, "stall stall_point settings_server"}}) {
    SCOPED_TRACE("stallers of uid " + std::to_string(a.uid));
    attackers_ = Process(a.uid);
    const std::string form = a.uid == 0 ? "connect" : "back-to";
    // Each call answered at the limit goes out again at once.
    ASSERT_EQ(
        AskLong(*attackers_, "fork " + std::to_string(kProcesses) + " " + a.stall + " " + std::to_string(kConnections) +
                                 " " + std::to_string(kCalls) + " " + form + " renew"),
        "stalling " + std::to_string(kProcesses * kCalls));
    const room_counts held{baseline_.records, kShare, 0};
    ASSERT_TRUE(RoomBecomes(held, std::chrono::seconds(3))) << "the account's share is held";
    // Rounds for longer than the limit: through the stall and its renewal.
    const auto until = std::chrono::steady_clock::now() + kServingCallLimit + std::chrono::seconds(1);
    std::int64_t threads = ServerKib("Threads");
    for (int round = 0; round < 3 || std::chrono::steady_clock::now() < until; ++round) {
      Round(std::to_string(a.uid) + "_" + std::to_string(round));
      threads = std::max(threads, ServerKib("Threads"));
    }
    // (A staller whose call-back failed at the limit has a record by now, within its share.)
    EXPECT_TRUE(RoomBecomes(held, std::chrono::seconds(3), true)) << "the stall lasts";
    RecordProperty("server_threads_uid_" + std::to_string(a.uid), std::to_string(threads));
    EXPECT_LE(threads, 400);
    EXPECT_EQ(attackers_->ask("unfork"), "ok");
    // A call-back ends with its staller; a connect-back to the endpoint that stalls at the limit.
    EXPECT_TRUE(RoomBecomes(baseline_)) << "what the stallers held went with them";
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc
