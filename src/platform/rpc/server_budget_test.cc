// The counted budget of local RPC servers and its shares at their defaults: a header holds
// nothing and a body only the memory the bytes that came need; each connection, peer process and
// account holds at most its share; the answers waiting in a connection's output are counted by
// the memory they take, at most 16 MiB of it, and one answer of any size reaches a peer that
// reads it; a peer that reads slowly but steadily keeps its connection; the shares of calls and
// of connections come back when they go. The peers are second processes
// (testing/child_roles.cc) or raw connections of this process.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/server.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/server_state.h"
#include "platform/rpc/testing/observe.h"
#include "platform/rpc/testing/raw_client.h"
#include "platform/rpc/testing/rpc_fixture.h"
#include "process_memory.h"
#include "sandbox.h"

namespace qel::platform::rpc {
namespace {

using std::chrono::milliseconds;
using testing::child_process;
using testing::echo_body;
using testing::eventually;
using testing::le32;
using testing::raw_client;
using testing::RpcFixture;

constexpr uid_t kOtherAccount = 65534;

// Lets processes of the other account reach the endpoints in the sandbox.
void AdmitTheOtherAccount(test::env_scope& env) {
  std::filesystem::permissions(test::sandbox_path(""), std::filesystem::perms(0711));
  env.set("QEL_RPC_ALLOWED_UIDS", "0," + std::to_string(kOtherAccount));
}

// Whether the server has read every byte sent on the connection (its send queue is empty).
bool AllRead(const raw_client& raw) {
  int waiting = 0;
  return ::ioctl(raw.fd(), SIOCOUTQ, &waiting) == 0 && waiting == 0;
}

class RpcServerBudgetConcurrency : public RpcFixture {
 protected:
  void TearDown() override {
    set_answer_send_limit(kAnswerSendLimit);
    RpcFixture::TearDown();
  }
  // An echo of `count` bytes over a binding of its own, freed after it: its status, and whether
  // the data came back whole.
  RPC_STATUS Echo(const std::wstring& endpoint, std::size_t count, bool& whole) {
    std::wstring text = L"ncalrpc:[" + endpoint + L"]";
    RPC_BINDING_HANDLE binding = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
    std::vector<rpc_arg> args(6);
    args[1].bytes.assign(count, 'e');
    args[2].number = static_cast<LONG>(count);
    const RPC_STATUS status = Call(binding, testing::kEcho, args);
    whole = args[4].bytes.size() == count && args[4].bytes == args[1].bytes;
    RpcBindingFree(&binding);
    return status;
  }
};

// A call announcing `announced` bytes and sending the first 100 KiB of them: refused before its
// body (true), or collected in a buffer made for the bytes that came (false; the connection then
// ends), as the budget held by the server shows: a buffer made for what had come and what was
// waiting, twice as large when it was full, so at most twice the 100 KiB (the 100 KiB when the
// reader found them all waiting at once).
void ExpectAnnouncedLength(std::uint64_t announced, bool refused, std::uint64_t held_before) {
  raw_client raw(L"follow");
  ASSERT_TRUE(raw.send_all(raw_client::call_header(testing::kEcho, static_cast<std::uint32_t>(announced), 7) +
                           std::string(100 * 1024, 'c')));
  if (refused) {
    frame refusal;
    ASSERT_EQ(raw.next(refusal), raw_client::outcome::frame);
    EXPECT_EQ(refusal.header.call_id, 7u);
    EXPECT_EQ(raw_client::fault_status(refusal), RPC_S_SERVER_TOO_BUSY);
    EXPECT_EQ(server_buffered_frame_bytes(), held_before) << "refused before its body: nothing of it held";
  } else {
    EXPECT_TRUE(eventually([&] { return server_buffered_frame_bytes() >= held_before + (100u << 10) + 1; }))
        << "collected: its first 100 KiB";
    EXPECT_LE(server_buffered_frame_bytes(), held_before + 2 * (100u << 10) + 1) << "a buffer for the bytes that came";
  }
}

// Six calls announcing 16 MiB each, their headers alone, as one process's connections: they hold
// nothing of the budget (when they reserved what they announced, they filled the process's share
// and more, and every large call beside them was refused). A header announcing more than a
// connection's share, or more than what is left of the process's share, is refused before its
// body; one within both is collected. The bytes of a body hold the buffer they need.
TEST_F(RpcServerBudgetConcurrency, HeadersHoldNothingAndABodyHoldsTheMemoryItsBytesNeed) {
  constexpr std::uint32_t kAnnounced = 16u << 20;
  const server_limits limits = default_server_limits();
  Serve(L"follow");
  std::vector<std::unique_ptr<raw_client>> headers;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    headers.push_back(std::make_unique<raw_client>(L"follow"));
    ASSERT_TRUE(headers.back()->send_all(raw_client::call_header(testing::kEcho, kAnnounced, id)));
  }
  ASSERT_GT(6ull * kAnnounced, limits.buffered_bytes_per_process);
  // Read, each waits with its frame under way: looked at by the frame's deadline, before the
  // idle time's.
  ASSERT_TRUE(eventually([&] {
    const auto deadlines = server_connection_deadlines();
    return deadlines.size() == 6 && std::all_of(deadlines.begin(), deadlines.end(),
                                                [&](milliseconds left) { return left <= limits.frame_time; });
  }));
  EXPECT_EQ(server_buffered_frame_bytes(), 0u) << "headers alone hold nothing";
  bool whole = false;
  EXPECT_EQ(Echo(L"follow", 1 << 20, whole), RPC_S_OK) << "this process's large call beside them";
  EXPECT_TRUE(whole);
  ASSERT_TRUE(eventually([] { return live_server_connections() == 6 && server_buffered_frame_bytes() == 0; }));
  {
    SCOPED_TRACE("a connection's share");
    ASSERT_GT(limits.buffered_bytes_per_process, limits.buffered_bytes_per_connection);
    ExpectAnnouncedLength(limits.buffered_bytes_per_connection + 1, true, 0);
    ExpectAnnouncedLength(limits.buffered_bytes_per_connection, false, 0);
    ASSERT_TRUE(eventually([] { return live_server_connections() == 6 && server_buffered_frame_bytes() == 0; }));
  }

  // 15 MiB of the first one's body: its buffer has grown with the bytes (made for what had come
  // and what was waiting, twice as large each time it was full) to hold them, never beyond the
  // body's 16 MiB.
  ASSERT_TRUE(headers[0]->send_all(std::string(15u << 20, 'b')));
  ASSERT_TRUE(eventually([] { return server_buffered_frame_bytes() > (15u << 20); }, std::chrono::seconds(10)))
      << server_buffered_frame_bytes() << " bytes held";
  const std::uint64_t held = server_buffered_frame_bytes();
  EXPECT_LE(held, (16u << 20) + 1) << "never more than the body and its terminator";
  EXPECT_EQ(reserved_bytes_of_process(::getpid()), held);
  EXPECT_EQ(reserved_bytes_of_account(::geteuid()), held);
  {
    SCOPED_TRACE("what is left of the process's share");
    const std::uint64_t left = limits.buffered_bytes_per_process - held;
    ASSERT_LT(left, limits.buffered_bytes_per_connection);
    ExpectAnnouncedLength(left + 1, true, held);
    ExpectAnnouncedLength(left, false, held);
  }
  headers.clear();
  EXPECT_TRUE(eventually([] { return live_server_connections() == 0; }))
      << "peers gone before their bodies came whole: their connections end at once, not at the frame time";
  EXPECT_EQ(server_buffered_frame_bytes(), 0u);
}

// Frames of 700 KiB, each sent but for its last byte, with shares of 1 MiB per connection, 2 MiB
// per process and 3 MiB per account: a process holds two, a second process of the account two
// more (a process of its own, its own share), a third of the account none (the account's share
// is full), a process of another account two (an account of its own). A process that goes gives
// its share back.
TEST_F(RpcServerBudgetConcurrency, EachProcessAndAccountHoldsOnlyItsShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account's processes need root";
  AdmitTheOtherAccount(env_);
  constexpr std::size_t kFrame = 700 * 1024;
  env_.set("QEL_RPC_MAX_BUFFERED_BYTES_PER_CONNECTION", std::to_string(1 << 20));
  env_.set("QEL_RPC_MAX_BUFFERED_BYTES_PER_PROCESS", std::to_string(2 << 20));
  env_.set("QEL_RPC_MAX_BUFFERED_BYTES_PER_ACCOUNT", std::to_string(3 << 20));
  env_.set("QEL_RPC_FRAME_TIMEOUT_MS", "600000");
  Serve(L"shares");
  constexpr std::uint64_t kMemory = kFrame + 1;  // a frame's buffer, its terminator with it
  const struct {
    const char* name;
    std::string uid;
    std::size_t held;
    std::uint64_t account_holds;  // then
  } steps[] = {{"a process", "0", 2, 2 * kMemory},
               {"another process of the account", "0", 2, 4 * kMemory},
               {"a third one, the account's share full", "0", 0, 4 * kMemory},
               {"a process of another account", std::to_string(kOtherAccount), 2, 2 * kMemory}};
  std::vector<std::unique_ptr<child_process>> peers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    peers.push_back(std::make_unique<child_process>(
        "hold-frames", std::vector<std::string>{"shares", "4", std::to_string(kFrame - 1), step.uid}));
    EXPECT_EQ(peers.back()->read_line(),
              "held " + std::to_string(step.held) + " refused " + std::to_string(4 - step.held));
    EXPECT_EQ(reserved_bytes_of_process(peers.back()->pid()), step.held * kMemory);
    EXPECT_EQ(reserved_bytes_of_account(static_cast<uid_t>(std::stoul(step.uid))), step.account_holds);
  }
  peers.front()->kill();
  peers.front()->wait();
  ASSERT_TRUE(eventually([] { return reserved_bytes_of_account(0) == 2 * kMemory; })) << "its share came back";
  child_process again("hold-frames", {"shares", "4", std::to_string(kFrame - 1), "0"});
  EXPECT_EQ(again.read_line(), "held 2 refused 2");
}

// An answer of 17 MiB, more than a connection's output may hold, goes out whole to a peer that
// reads it when the output was empty (the layer's own client here, at the defaults).
TEST_F(RpcServerBudgetConcurrency, OneAnswerLargerThanTheOutputsLimitReachesAPeerThatReadsIt) {
  constexpr std::size_t kAnswer = (16u << 20) + (1u << 20);
  static_assert(kAnswer > kMostOutputBytes);
  Serve(L"large_answer");
  bool whole = false;
  EXPECT_EQ(Echo(L"large_answer", kAnswer, whole), RPC_S_OK);
  EXPECT_TRUE(whole) << "every byte of the answer came";
}

// Answers the peer does not read wait in the output up to 16 MiB of memory: sixteen of just under
// 1 MiB each and one of 32 KiB stay (16,746,828 bytes with the pieces that hold them), one of
// 64 KiB more would pass it and ends the connection.
TEST_F(RpcServerBudgetConcurrency, AnswersWaitingInTheOutputStopAtSixteenMiBOfMemory) {
  constexpr std::size_t kData = (1u << 20) - 4096;
  Serve(L"full_output");
  set_answer_send_limit(std::chrono::minutes(10));
  raw_client unread(L"full_output");
  std::uint32_t id = 0;
  std::size_t waiting = 0;
  const auto answer_waits = [&](std::size_t data) {
    ASSERT_TRUE(unread.send_all(raw_client::call(testing::kEcho, echo_body(data), ++id)));
    waiting += data;
    ASSERT_TRUE(eventually([&] {
      const auto outputs = server_outputs_held();
      return outputs.size() == 1 && outputs[0] >= waiting;
    })) << "answer "
        << id << " waits";
  };
  for (int n = 0; n < 16; ++n) answer_waits(kData);
  answer_waits(32 * 1024);
  EXPECT_EQ(live_server_connections(), 1u) << "its connection stays";
  ASSERT_TRUE(unread.send_all(raw_client::call(testing::kEcho, echo_body(64 * 1024), ++id)));
  EXPECT_TRUE(eventually([] { return live_server_connections() == 0; })) << "ended once its output would be full";
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; }));
}

// A peer that takes a large answer 64 KiB at a time every 50 ms takes it in far longer than the
// send limit (600 ms here), and gets every byte: the limit counts from its last progress.
TEST_F(RpcServerBudgetConcurrency, APeerThatTakesALargeAnswerSlowlyButSteadilyGetsEveryByte) {
  constexpr std::size_t kData = 3u << 20;
  constexpr auto kLimit = milliseconds(600);
  Serve(L"slow_reader");
  set_answer_send_limit(kLimit);
  raw_client slow(L"slow_reader");
  ASSERT_TRUE(slow.send_all(raw_client::call(testing::kEcho, echo_body(kData, 's'), 5)));
  const auto began = std::chrono::steady_clock::now();
  frame_parser parser;
  frame answer;
  std::vector<char> piece(64 * 1024);
  while (parser.next(answer) != parse_status::frame) {
    std::this_thread::sleep_for(milliseconds(50));  // the reader's pace, the thing under test
    const ssize_t got = ::recv(slow.fd(), piece.data(), piece.size(), 0);
    ASSERT_GT(got, 0) << "the server ended the connection after "
                      << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count()
                      << " ms";
    parser.push(piece.data(), static_cast<std::size_t>(got));
  }
  const auto took = std::chrono::steady_clock::now() - began;
  RecordProperty("took_ms", static_cast<int>(std::chrono::duration_cast<milliseconds>(took).count()));
  EXPECT_GT(took, 2 * kLimit) << "the answer took longer than the limit";
  EXPECT_EQ(answer.header.type, frame_type::reply);
  EXPECT_EQ(answer.body.size(), kData + 19);
  constexpr std::size_t kDataAt = 15;  // after the result, the empty text and the data's presence and count
  EXPECT_EQ(answer.body.find_first_not_of('s', kDataAt), kDataAt + kData) << "the data whole";
}

// An interface that admits two calls at once: its routine waits until the test lets it go.
struct held_calls {
  std::mutex lock;
  std::condition_variable changed;
  unsigned waiting = 0;
  bool released = false;
};
held_calls& held() {
  static held_calls calls;
  return calls;
}
void HeldCall(rpc_server_call& call) {
  std::unique_lock guard(held().lock);
  ++held().waiting;
  held().changed.notify_all();
  held().changed.wait(guard, [] { return held().released; });
  call.result = call.args[0].number;
}
const rpc_param kHeldParams[] = {{rpc_param_kind::in_long}};
const rpc_procedure kHeldProcedures[] = {{kHeldParams, 1, HeldCall}};
const rpc_interface kTwoCallsInterface{
    {{0x5a1e0007, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x0a}}, {1, 0}}, kHeldProcedures, 1};
constexpr unsigned kTwoCalls = 2;

// Three hundred calls refused by their interface's own limit (two of its calls held) each give
// back their count in the process's share of calls in flight: the process still holds its
// share (256) of the test interface's calls at once, and the one after it is refused.
TEST_F(RpcServerBudgetConcurrency, CallsRefusedByTheirInterfacesLimitGiveBackTheirShareOfTheProcess) {
  static const RPC_STATUS registered = RpcServerRegisterIf2(const_cast<rpc_interface*>(&kTwoCallsInterface), nullptr,
                                                            nullptr, RPC_IF_AUTOLISTEN, kTwoCalls, ~0u, nullptr);
  ASSERT_EQ(registered, RPC_S_OK);
  Serve(L"narrow");
  const std::size_t share = default_server_limits().calls_per_process;
  const std::size_t per_connection = default_server_limits().calls_per_connection;
  struct release_at_end {
    ~release_at_end() {
      std::lock_guard guard(held().lock);
      held().released = true;
      held().changed.notify_all();
    }
  } const release;
  raw_client narrow(L"narrow");
  std::string calls;
  for (std::uint32_t id = 1; id <= 302; ++id) calls += raw_client::call(0, le32(id), id, kTwoCallsInterface.id);
  ASSERT_TRUE(narrow.send_all(calls));
  std::size_t refused = 0;
  for (frame answer; refused < 300 && narrow.next(answer) == raw_client::outcome::frame;)
    if (raw_client::fault_status(answer) == RPC_S_SERVER_TOO_BUSY) ++refused;
  EXPECT_EQ(refused, 300u) << "beyond the interface's two";
  {
    std::unique_lock guard(held().lock);
    ASSERT_TRUE(held().changed.wait_for(guard, std::chrono::seconds(10), [] { return held().waiting == kTwoCalls; }));
  }
  // The rest of the process's share, over connections of up to their own share each.
  std::vector<std::unique_ptr<raw_client>> gated;
  for (std::size_t sent = kTwoCalls; sent < share;) {
    gated.push_back(std::make_unique<raw_client>(L"narrow"));
    std::string batch;
    for (std::size_t n = 0; n < per_connection && sent < share; ++n, ++sent)
      batch +=
          raw_client::call(testing::kGated, le32(static_cast<std::uint32_t>(sent)), static_cast<std::uint32_t>(sent));
    ASSERT_TRUE(gated.back()->send_all(batch));
  }
  EXPECT_TRUE(testing::wait_for_gated(static_cast<unsigned>(share - kTwoCalls))) << "the process's share admitted";
  raw_client over(L"narrow");
  over.send(raw_client::call(testing::kGated, le32(0), 1));
  frame answer;
  ASSERT_EQ(over.next(answer), raw_client::outcome::frame);
  EXPECT_EQ(raw_client::fault_status(answer), RPC_S_SERVER_TOO_BUSY) << "the call beyond the share";
}

// With an account's share of six calls in flight: a process of it holds five calls, a second one
// of it one of its five (the account's share is full), a process of another account five and a
// second one of that account one (only the account differs).
TEST_F(RpcServerBudgetConcurrency, CallsInFlightOfAnAccountStopAtItsShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account's processes need root";
  AdmitTheOtherAccount(env_);
  env_.set("QEL_RPC_MAX_CALLS_PER_ACCOUNT", "6");
  Serve(L"account_calls");
  const std::string other = std::to_string(kOtherAccount);
  const struct {
    std::string uid;
    std::size_t refused, account_holds;
  } steps[] = {{"0", 0, 5}, {"0", 4, 6}, {other, 0, 5}, {other, 4, 6}};
  std::vector<std::unique_ptr<child_process>> peers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.uid);
    peers.push_back(std::make_unique<child_process>(
        "pipeline-calls",
        std::vector<std::string>{"account_calls", "1", "5", "hold", std::to_string(step.refused), step.uid}));
    EXPECT_EQ(peers.back()->read_line(), "sent 5 replaced 0");
    EXPECT_EQ(peers.back()->read_line(), "refused " + std::to_string(step.refused));
    const auto uid = static_cast<uid_t>(std::stoul(step.uid));
    EXPECT_TRUE(eventually([&] { return counted_calls_of_account(uid) == step.account_holds; }))
        << counted_calls_of_account(uid) << " calls of the account in flight";
  }
}

// A process that connects and leaves three times its share of connections, one after the other,
// then holds its share at once: every connection that went gave its share back, the process's
// (at the default) and the account's (16 connections in all: 8 for an account).
TEST_F(RpcServerBudgetConcurrency, AProcessThatConnectsAndLeavesMoreThanItsShareCanStillConnect) {
  const bool root = ::geteuid() == 0;
  if (root) AdmitTheOtherAccount(env_);
  const struct {
    const char* name;
    const char* connections;  // in all (null: the default)
    uid_t uid;
    std::size_t share;
  } cases[] = {{"a process's share", nullptr, ::geteuid(), default_server_limits().connections_per_process},
               {"an account's share", "16", kOtherAccount, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != ::geteuid() && !root) continue;
    env_.set("QEL_RPC_MAX_CONNECTIONS", c.connections ? std::optional<std::string>(c.connections) : std::nullopt);
    const std::wstring endpoint = c.connections ? L"cycles_account" : L"cycles_process";
    Serve(endpoint);
    const std::string name(endpoint.begin(), endpoint.end());
    child_process peer("connect-cycles",
                       {name, std::to_string(3 * c.share), std::to_string(c.share), std::to_string(c.uid)});
    EXPECT_EQ(peer.read_line(), "cycled admitted " + std::to_string(3 * c.share) + " refused 0 other 0");
    ASSERT_TRUE(eventually([&] { return counted_connections_of_account(c.uid) == 0; }));
    ::kill(peer.pid(), SIGUSR1);
    EXPECT_EQ(peer.read_line(), "held admitted " + std::to_string(c.share) + " refused 0 other 0");
    peer.kill();
    peer.wait();
    ASSERT_TRUE(eventually([] { return live_server_connections() == 0; }));
    Close(endpoint);
  }
}

// The deadlines of a connection at the defaults: a silent one is looked at after its idle time
// (30 s), one with a frame under way by its frame's time (20 s), one whose answer waits in its
// output by the send limit (10 s), one that keeps counted buffers of its last call when it is to
// let go of them (250 ms). Each is read once it has been asked for (a deadline only
// comes nearer), counted from before what made it.
TEST_F(RpcServerBudgetConcurrency, AConnectionsDeadlinesAreTheDefaultTimes) {
  using std::chrono::seconds;
  Serve(L"deadlines");
  std::vector<milliseconds> deadlines;
  const auto asked = [&](std::size_t count, milliseconds below) {
    return eventually([&] {
      deadlines = server_connection_deadlines();
      std::sort(deadlines.begin(), deadlines.end());
      return deadlines.size() == count && deadlines[0] < below;
    });
  };
  const auto expect_time = [](milliseconds left, milliseconds time, std::chrono::steady_clock::time_point since) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - since);
    EXPECT_LE(left, time);
    EXPECT_GE(left, time - elapsed - milliseconds(2));
  };
  auto since = std::chrono::steady_clock::now();
  raw_client silent(L"deadlines");
  ASSERT_TRUE(asked(1, seconds(40)));
  expect_time(deadlines[0], seconds(30), since);

  since = std::chrono::steady_clock::now();
  raw_client framing(L"deadlines");
  ASSERT_TRUE(framing.send_all(raw_client::call_header(testing::kEcho, 1000).substr(0, 20)));
  ASSERT_TRUE(asked(2, seconds(25)));
  expect_time(deadlines[0], seconds(20), since);

  raw_client unread(L"deadlines");
  ASSERT_TRUE(asked(3, seconds(25)));
  since = std::chrono::steady_clock::now();
  ASSERT_TRUE(unread.send_all(raw_client::call(testing::kEcho, echo_body(4u << 20))));
  ASSERT_TRUE(asked(3, seconds(15)));
  expect_time(deadlines[0], seconds(10), since);

  // A connection parked with the buffers its last call kept, counted in the budget: looked at
  // when it is to let go of them (250 ms).
  raw_client kept(L"deadlines");
  ASSERT_TRUE(asked(4, seconds(15)));
  since = std::chrono::steady_clock::now();
  ASSERT_TRUE(kept.send_all(raw_client::call(testing::kEcho, echo_body(256 * 1024))));
  frame answer;
  ASSERT_EQ(kept.next(answer), raw_client::outcome::frame);
  ASSERT_TRUE(asked(4, seconds(1)));
  expect_time(deadlines[0], milliseconds(250), since);
}

// Bounds measured in this process: not under ThreadSanitizer, whose allocator and shadow memory
// would be counted.
class RpcServerBudgetBounds : public RpcFixture {};

// A peer sends 100,000 calls to an interface the server does not have and reads none of the
// faults (60 bytes each): what waits in its output is counted by the memory it takes, the
// heap holds no more than is counted (when each waiting fault was a frame object of 96 bytes
// in a vector that grew by doubling, counted as its 60 bytes, the heap held twice as much), and
// every fault still reaches the peer once it reads.
TEST_F(RpcServerBudgetBounds, ThousandsOfUnreadFaultsAreCountedByTheMemoryTheyTake) {
  constexpr std::size_t kCalls = 100000;
  constexpr std::size_t kFault = kHeaderBytes + 4;
  const RPC_SYNTAX_IDENTIFIER unknown{{0x5a1e0fff, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, {1, 0}};
  Serve(L"faults");
  std::string calls;
  calls.reserve(kCalls * kHeaderBytes);
  for (std::uint32_t id = 1; id <= kCalls; ++id) calls += raw_client::call(0, "", id, unknown);
  raw_client unread(L"faults");
  ASSERT_TRUE(eventually([] { return live_server_connections() == 1; }));
  const std::int64_t before = test::live_heap_bytes();
  ASSERT_TRUE(unread.send_all(calls));
  ASSERT_TRUE(eventually([&] { return AllRead(unread); }));
  ASSERT_TRUE(eventually([] { return parked_connections_kept_bytes().size() == 1; }));
  const std::uint64_t counted = server_buffered_frame_bytes();
  const std::int64_t grown = test::live_heap_bytes() - before;
  RecordProperty("counted", std::to_string(counted));
  RecordProperty("heap_growth", std::to_string(grown));
  EXPECT_GE(counted, kCalls * kFault - (2u << 20)) << "the faults the socket did not take are counted";
  EXPECT_LE(grown, static_cast<std::int64_t>(counted + (1u << 20))) << "the heap holds what is counted";
  std::size_t faults = 0;
  for (frame answer; faults < kCalls && unread.next(answer) == raw_client::outcome::frame;)
    if (raw_client::fault_status(answer) == RPC_S_UNKNOWN_IF) ++faults;
  EXPECT_EQ(faults, kCalls);
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; }));
}

}  // namespace
}  // namespace qel::platform::rpc
