// What a peer can make a local RPC server hold: connections per process, per account and in all,
// frames under way and their deadline, idle connections, large frames, threads; a listener that
// fails to accept or is crowded by peers connecting in a loop; a client's connect that meets a
// full backlog. The peers are second processes (testing/child_roles.cc) on the endpoint's Unix
// socket.
#include "platform/rpc/server_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/server.h"
#include "platform/rpc/server_pool.h"
#include "platform/rpc/server_state.h"
#include "platform/rpc/testing/observe.h"
#include "platform/rpc/testing/raw_client.h"
#include "platform/rpc/testing/rpc_fixture.h"
#include "platform/testing/debug_output.h"

namespace qel::platform::rpc {
namespace {

using testing::child_process;
using testing::empty_echo_body;
using testing::eventually;
using testing::le32;
using testing::raw_client;
using testing::RpcFixture;

constexpr std::uint64_t kDefaultBufferedBytes = std::uint64_t{128} << 20;

// A number of kB from a line of /proc/<pid>/status ("VmRSS:", "VmHWM:").
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The processor time (user and system) a process has used, in ms, from /proc/<pid>/stat.
long ProcessorTimeMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // after the command's name
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// "ok <pid> <uid>" from a call-who child: it was served, as itself.
void ExpectServed(child_process& caller) {
  EXPECT_EQ(caller.read_line(), "ok " + std::to_string(caller.pid()) + " " + std::to_string(::geteuid()));
}

TEST(RpcServerLimits, DefaultsAndTheirSettings) {
  const server_limits defaults = default_server_limits();
  EXPECT_EQ(defaults.connections_per_process, 128u);
  EXPECT_GE(defaults.connections, 16u);
  EXPECT_LE(defaults.connections, 4096u);
  EXPECT_EQ(defaults.frame_time, std::chrono::seconds(20))
      << "a frame dripped at a byte a second ends well within a minute";
  EXPECT_EQ(defaults.idle_time, std::chrono::seconds(30));
  EXPECT_EQ(defaults.buffered_bytes, std::uint64_t{128} << 20);
  EXPECT_EQ(defaults.connections_per_account, defaults.connections / 2) << "an account fills at most half";
  EXPECT_EQ(defaults.calls_per_connection, 64u);
  EXPECT_EQ(defaults.calls_per_process, 256u);
  EXPECT_EQ(defaults.calls_per_account, 512u);
  EXPECT_LT(defaults.calls_per_account, RPC_C_LISTEN_MAX_CALLS_DEFAULT / 2) << "an account leaves others most calls";
  EXPECT_LT(defaults.calls_per_process, RPC_C_LISTEN_MAX_CALLS_DEFAULT) << "a process cannot take an interface's calls";
  EXPECT_EQ(counted_budget(defaults), defaults.buffered_bytes - defaults.connections * kConnectionAllowance)
      << "each connection's allowance is part of the budget";
  EXPECT_GE(counted_budget(defaults), defaults.buffered_bytes * 3 / 4);
  // Of the counted budget a connection holds a quarter, a process a third, an account half.
  const std::uint64_t budget = counted_budget(defaults);
  EXPECT_EQ(defaults.buffered_bytes_per_connection, budget / 4);
  EXPECT_EQ(defaults.buffered_bytes_per_process, budget / 3);
  EXPECT_EQ(defaults.buffered_bytes_per_account, budget / 2);
  EXPECT_GE(defaults.buffered_bytes_per_connection, kMostOutputBytes + (1u << 20))
      << "room for a call or an answer of 16 MiB on a connection";
  test::env_scope env;
  const struct {
    const char* value;
    bool taken;
  } cases[] = {{"7", true},
               {"0", false},
               {"-5", false},
               {"12x", false},
               {" 12", false},
               {"", false},
               {"9999999999999999999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const char* name :
         {"QEL_RPC_MAX_CONNECTIONS_PER_PROCESS", "QEL_RPC_MAX_CONNECTIONS", "QEL_RPC_FRAME_TIMEOUT_MS",
          "QEL_RPC_IDLE_TIMEOUT_MS", "QEL_RPC_MAX_BUFFERED_BYTES", "QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT",
          "QEL_RPC_MAX_CALLS_PER_CONNECTION", "QEL_RPC_MAX_CALLS_PER_PROCESS", "QEL_RPC_MAX_CALLS_PER_ACCOUNT",
          "QEL_RPC_MAX_BUFFERED_BYTES_PER_CONNECTION", "QEL_RPC_MAX_BUFFERED_BYTES_PER_PROCESS",
          "QEL_RPC_MAX_BUFFERED_BYTES_PER_ACCOUNT"})
      env.set(name, c.value);
    const server_limits read = current_server_limits();
    EXPECT_EQ(read.connections_per_process, c.taken ? 7u : defaults.connections_per_process);
    EXPECT_EQ(read.connections, c.taken ? 7u : defaults.connections);
    EXPECT_EQ(read.frame_time, c.taken ? std::chrono::milliseconds(7) : defaults.frame_time);
    EXPECT_EQ(read.idle_time, c.taken ? std::chrono::milliseconds(7) : defaults.idle_time);
    EXPECT_EQ(read.buffered_bytes, c.taken ? 7u : defaults.buffered_bytes);
    EXPECT_EQ(read.connections_per_account, c.taken ? 7u : defaults.connections_per_account);
    EXPECT_EQ(read.calls_per_connection, c.taken ? 7u : defaults.calls_per_connection);
    EXPECT_EQ(read.calls_per_process, c.taken ? 7u : defaults.calls_per_process);
    EXPECT_EQ(read.calls_per_account, c.taken ? 7u : defaults.calls_per_account);
    EXPECT_EQ(read.buffered_bytes_per_connection, c.taken ? 7u : defaults.buffered_bytes_per_connection);
    EXPECT_EQ(read.buffered_bytes_per_process, c.taken ? 7u : defaults.buffered_bytes_per_process);
    EXPECT_EQ(read.buffered_bytes_per_account, c.taken ? 7u : defaults.buffered_bytes_per_account);
    if (c.taken) {
      EXPECT_EQ(counted_budget(read), 0u) << "7 bytes are less than the connections' allowances";
    }
  }
  // Not set, an account's share is half of the connections in all as set; the shares of the
  // budget are their parts of the counted budget as set.
  for (const char* name : {"QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT", "QEL_RPC_MAX_BUFFERED_BYTES_PER_CONNECTION",
                           "QEL_RPC_MAX_BUFFERED_BYTES_PER_PROCESS", "QEL_RPC_MAX_BUFFERED_BYTES_PER_ACCOUNT"})
    env.set(name, std::nullopt);
  env.set("QEL_RPC_MAX_CONNECTIONS", "40");
  env.set("QEL_RPC_MAX_BUFFERED_BYTES", std::to_string(12u << 20));
  const server_limits set = current_server_limits();
  EXPECT_EQ(set.connections_per_account, 20u);
  const std::uint64_t set_budget = (12u << 20) - 40 * kConnectionAllowance;
  EXPECT_EQ(set.buffered_bytes_per_connection, set_budget / 4);
  EXPECT_EQ(set.buffered_bytes_per_process, set_budget / 3);
  EXPECT_EQ(set.buffered_bytes_per_account, set_budget / 2);
}

// The connections in all by default: half the descriptor limit, at least 16 and at most 4096
// (the limit of this process set for each row, then given back).
TEST(RpcServerLimits, ConnectionsInAllAreHalfTheDescriptorLimitWithinTheirBounds) {
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  const struct {
    rlim_t descriptors;
    std::size_t connections;
  } rows[] = {{20000, 4096}, {8194, 4096}, {8190, 4095}, {1024, 512}, {40, 20}, {33, 16}, {20, 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.descriptors);
    if (kept.rlim_max != RLIM_INFINITY && row.descriptors > kept.rlim_max) continue;
    const rlimit lowered{row.descriptors, kept.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const server_limits limits = default_server_limits();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);
    EXPECT_EQ(limits.connections, row.connections);
    EXPECT_EQ(limits.connections_per_account, row.connections / 2);
    EXPECT_EQ(counted_budget(limits), (std::uint64_t{128} << 20) - row.connections * kConnectionAllowance);
  }
}

// The limits and times the layer's README names that no setting changes, at their values.
TEST(RpcServerLimits, FixedLimitsAndTimesHaveTheirDocumentedValues) {
  using namespace std::chrono_literals;
  EXPECT_EQ(kMostOutputBytes, 16u << 20);
  EXPECT_EQ(kAnswerSendLimit, 10s);
  EXPECT_EQ(kTakenAtOnce, 1ms);
  EXPECT_EQ(kKeptCallBytes, (4u << 20) + (64u << 10));
  EXPECT_EQ(kKeptBuffersIdleTime, 250ms);
  EXPECT_EQ(kConnectionAllowance, 8u * 1024);
  EXPECT_EQ(kSmallBodyBytes, 4040u);
  EXPECT_EQ(kMaxBodyBytes, 64u << 20);
  EXPECT_EQ(kMostControlBytes, 8u);
  EXPECT_EQ(kAcceptRetryPause, 10ms);
  EXPECT_EQ(kAcceptErrorReportInterval, 1min);
  EXPECT_EQ(pool::kIdleLeave, 20s);
  EXPECT_EQ(kConnectWait, 1s);
  EXPECT_EQ(kExpectedBytesSpin, 100us);
  EXPECT_EQ(kDefaultRpcCallTimeoutMs, 5000u);
}

// An interface whose calls may hold at most 4096 bytes: its procedure takes bytes and their
// count and answers the count.
void LimitedCount(rpc_server_call& call) { call.result = static_cast<LONG>(call.args[0].bytes.size()); }
const rpc_param kLimitedParams[] = {{rpc_param_kind::in_bytes, 1}, {rpc_param_kind::in_long}};
const rpc_procedure kLimitedProcedures[] = {{kLimitedParams, 2, LimitedCount}};
const rpc_interface kLimitedInterface{
    {{0x5a1e0003, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x09}}, {1, 0}}, kLimitedProcedures, 1};
constexpr unsigned kLimitedCallBytes = 4096;

std::string LimitedBody(std::size_t count) {
  return le32(static_cast<std::uint32_t>(count)) + std::string(count, 'b') + le32(static_cast<std::uint32_t>(count));
}

class RpcServerLimitsConcurrency : public RpcFixture {
 protected:
  // An echo over the raw connection: true when it was answered.
  static bool RawEcho(raw_client& raw, std::uint32_t call_id) {
    raw.send(raw_client::call(testing::kEcho, empty_echo_body(), call_id));
    frame reply;
    return raw.next(reply) == raw_client::outcome::frame && reply.header.type == frame_type::reply &&
           reply.header.call_id == call_id;
  }
};

TEST_F(RpcServerLimitsConcurrency, AProcessOverItsShareIsRefusedWhileOtherProcessesAreServed) {
  env_.set("QEL_RPC_MAX_CONNECTIONS_PER_PROCESS", "3");
  env_.set("QEL_RPC_MAX_CONNECTIONS", "5");
  env_.set("QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT", "5");  // one account here: its share is the total
  Serve(L"capped");
  raw_client first(L"capped"), second(L"capped"), third(L"capped");
  for (raw_client* raw : {&first, &second, &third}) ASSERT_TRUE(RawEcho(*raw, 1));
  {
    raw_client over(L"capped");
    frame refusal;
    ASSERT_EQ(over.next(refusal), raw_client::outcome::frame);
    EXPECT_EQ(refusal.header.call_id, 0u) << "the connection itself is refused";
    EXPECT_EQ(raw_client::fault_status(refusal), RPC_S_SERVER_TOO_BUSY);
    EXPECT_EQ(over.next(refusal), raw_client::outcome::closed);
  }
  {
    child_process other("call-who", {"capped", "-", "5000"});
    ExpectServed(other);  // the same account, another process
  }
  ASSERT_TRUE(eventually([] { return live_server_connections() == 3; }));
  // In all: two more of another process fill the server, a third is refused.
  child_process holder("hold-connections", {"capped", "3"});
  EXPECT_EQ(holder.read_line(), "admitted 2 refused 1 other 0");
  {
    child_process late("call-who", {"capped", "-", "5000"});
    EXPECT_EQ(late.read_line(), "status " + std::to_string(RPC_S_SERVER_TOO_BUSY));
  }
  ASSERT_TRUE(RawEcho(first, 2)) << "the connections admitted are served on";
  holder.kill();
  holder.wait();
  ASSERT_TRUE(eventually([] { return live_server_connections() == 3; }));
  child_process again("call-who", {"capped", "-", "5000"});
  ExpectServed(again);
}

// Another account's processes, each at its own cap, fill only their account's share: a process of
// the other account is still served. Root and the serving process's own account (root here) are
// held to their share like any other account.
TEST_F(RpcServerLimitsConcurrency, AnAccountsProcessesAtTheirCapsFillOnlyTheirShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account's processes need root";
  constexpr uid_t kOther = 65534;
  std::filesystem::permissions(test::sandbox_path(""), std::filesystem::perms(0711));
  env_.set("QEL_RPC_ALLOWED_UIDS", "0," + std::to_string(kOther));
  env_.set("QEL_RPC_MAX_CONNECTIONS_PER_PROCESS", "4");
  env_.set("QEL_RPC_MAX_CONNECTIONS", "12");  // an account's share: 6, by default
  Serve(L"accounts");
  EXPECT_EQ(current_server_limits().connections_per_account, 6u);
  const struct {
    uid_t holders;
    uid_t served;
  } cases[] = {{kOther, 0}, {0, kOther}};
  for (const auto& c : cases) {
    SCOPED_TRACE("holders of uid " + std::to_string(c.holders));
    // Three processes of one account, each asking for its cap: without a share per account
    // they would fill all twelve.
    std::vector<std::unique_ptr<child_process>> holders;
    for (const char* expected :
         {"admitted 4 refused 0 other 0", "admitted 2 refused 2 other 0", "admitted 0 refused 4 other 0"}) {
      holders.push_back(std::make_unique<child_process>(
          "hold-connections", std::vector<std::string>{"accounts", "4", std::to_string(c.holders)}));
      EXPECT_EQ(holders.back()->read_line(), expected);
    }
    EXPECT_EQ(live_server_connections(), 6u);
    child_process other("call-who", {"accounts", std::to_string(c.served), "5000"});
    EXPECT_EQ(other.read_line(), "ok " + std::to_string(other.pid()) + " " + std::to_string(c.served));
    for (auto& holder : holders) {
      holder->kill();
      holder->wait();
    }
    ASSERT_TRUE(eventually([] { return live_server_connections() == 0; }));
  }
}

TEST_F(RpcServerLimitsConcurrency, AFrameDrippedAtAByteASecondEndsAtTheFrameDeadline) {
  env_.set("QEL_RPC_FRAME_TIMEOUT_MS", "2500");
  Serve(L"drip");
  child_process dripper("drip", {"drip", "1000"});
  // A frame begun and then left, beside it: no byte wakes its reader, its deadline ends it.
  raw_client stopped(L"drip");
  stopped.send(raw_client::call_header(testing::kEcho, 1000).substr(0, 20));
  const std::string line = dripper.read_line();  // "closed <bytes> <ms>"
  ASSERT_EQ(line.rfind("closed ", 0), 0u) << line;
  std::size_t bytes = 0;
  long ms = 0;
  std::sscanf(line.c_str(), "closed %zu %ld", &bytes, &ms);
  RecordProperty("dripped_bytes", static_cast<int>(bytes));
  RecordProperty("ended_after_ms", static_cast<int>(ms));
  EXPECT_GE(ms, 2500) << "not before the frame's time was up";
  EXPECT_LT(ms, 20000);
  EXPECT_GE(bytes, 3u) << "bytes kept coming until the deadline";
  frame none;
  EXPECT_EQ(stopped.next(none, 10000), raw_client::outcome::closed);
  LONG result = 0;
  std::vector<rpc_arg> args(6);
  EXPECT_EQ(Call(Bind(L"drip"), testing::kEcho, args, &result), RPC_S_OK);

  // A frame dripped faster than the reader looks for its bytes (its look made long here, so
  // that the reader never parks it): the reader itself ends it at its deadline.
  Close(L"drip");  // its listener, which reads the settings, ends before they change
  env_.set("QEL_RPC_FRAME_TIMEOUT_MS", "400");
  Serve(L"fast-drip");
  set_server_read_spin(std::chrono::seconds(5));
  child_process fast("drip", {"fast-drip", "2"});
  const std::string ended = fast.read_line();
  set_server_read_spin(std::chrono::microseconds(100));
  ASSERT_EQ(ended.rfind("closed ", 0), 0u) << ended << ": the frame would have come whole after 2 s";
  std::sscanf(ended.c_str(), "closed %zu %ld", &bytes, &ms);
  RecordProperty("fast_ended_after_ms", static_cast<int>(ms));
  EXPECT_GE(ms, 400) << "not before the frame's time was up";
  EXPECT_LT(ms, 1500) << "near its deadline";
}

TEST_F(RpcServerLimitsConcurrency, AnIdleConnectionWithoutContextHandlesEndsAndOneHoldingThemStays) {
  env_.set("QEL_RPC_IDLE_TIMEOUT_MS", "300");
  Serve(L"idle");
  raw_client holding(L"idle");
  const std::uint64_t handle = testing::raw_connect(holding, 5);
  ASSERT_NE(handle, 0u);
  raw_client silent(L"idle"), called(L"idle");
  ASSERT_TRUE(RawEcho(called, 1));
  // On one binding a call that waits at the gate, and an echo beside it: the connection is then
  // parked while the gated call runs on its own thread.
  RPC_BINDING_HANDLE binding = Bind(L"idle");
  RPC_STATUS gated = RPC_S_CALL_FAILED;
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    std::vector<rpc_arg> args(1);
    args[0].number = 17;
    gated = Call(binding, testing::kGated, args);
    answered.store(true);
  });
  ASSERT_TRUE(testing::wait_for_gated(1));
  std::vector<rpc_arg> echo(6);
  EXPECT_EQ(Call(binding, testing::kEcho, echo), RPC_S_OK);
  const std::uint64_t deferred = server_idle_deadlines_deferred();
  frame none;
  EXPECT_EQ(silent.next(none), raw_client::outcome::closed) << "connected, never spoke";
  EXPECT_EQ(called.next(none), raw_client::outcome::closed) << "answered, then idle without handles";
  // Its idle time passed before the others' did: it is still served.
  EXPECT_EQ(testing::raw_use(holding, handle), 0);
  // The gated call's connection saw its idle time pass (or was ended then, and its call with
  // it): its call's answer is still due.
  EXPECT_TRUE(eventually([&] { return server_idle_deadlines_deferred() > deferred || answered.load(); }));
  EXPECT_FALSE(answered.load()) << "the gated call ended before its gate opened";
  testing::open_gate();
  waiting.join();
  EXPECT_EQ(gated, RPC_S_OK) << "a parked connection whose call runs stays past its idle time";
}

TEST_F(RpcServerLimitsConcurrency, ACallTooLargeForItsInterfaceIsRefusedBeforeItsBodyComes) {
  static const RPC_STATUS registered = RpcServerRegisterIf2(const_cast<rpc_interface*>(&kLimitedInterface), nullptr,
                                                            nullptr, RPC_IF_AUTOLISTEN, 10, kLimitedCallBytes, nullptr);
  ASSERT_EQ(registered, RPC_S_OK);
  Serve(L"limited");
  RPC_BINDING_HANDLE binding = Bind(L"limited");
  const struct {
    std::size_t count;  // the call's body holds 8 bytes more
    RPC_STATUS status;
  } cases[] = {{kLimitedCallBytes - 8, RPC_S_OK}, {kLimitedCallBytes - 7, RPC_X_BAD_STUB_DATA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<rpc_arg> args(2);
    args[0].bytes.assign(c.count, 'b');
    args[1].number = static_cast<LONG>(c.count);
    LONG result = 0;
    try {
      result = RpcCallProcedure(binding, &kLimitedInterface, 0, args);
      EXPECT_EQ(c.status, RPC_S_OK);
      EXPECT_EQ(result, static_cast<LONG>(c.count));
    } catch (const rpc_exception& failure) {
      EXPECT_EQ(failure.status(), c.status);
    }
  }
  // The binding's connection, parked, lets go of the buffers its calls kept (counted: more than
  // a small call's).
  ASSERT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; }));
  raw_client raw(L"limited");
  const std::string body = LimitedBody(1 << 20);
  raw.send_all(raw_client::call_header(0, static_cast<std::uint32_t>(body.size()), 1, kLimitedInterface.id) +
               body.substr(0, 10));
  frame refusal;
  ASSERT_EQ(raw.next(refusal), raw_client::outcome::frame) << "answered while the body is still to come";
  EXPECT_EQ(refusal.header.call_id, 1u);
  EXPECT_EQ(raw_client::fault_status(refusal), RPC_X_BAD_STUB_DATA);
  EXPECT_EQ(server_buffered_frame_bytes(), 0u);
  ASSERT_TRUE(raw.send_all(body.substr(10)));  // dropped as it comes
  raw.send(raw_client::call(0, LimitedBody(3), 2, kLimitedInterface.id));
  frame reply;
  ASSERT_EQ(raw.next(reply), raw_client::outcome::frame);
  EXPECT_EQ(reply.header.type, frame_type::reply) << "the connection goes on after the dropped body";
  EXPECT_EQ(reply.header.call_id, 2u);
}

TEST_F(RpcServerLimitsConcurrency, LargeFramesBeyondTheBudgetAreRefusedWhileSmallCallsAreServed) {
  constexpr std::size_t kLarge = 800 * 1024;
  constexpr std::size_t kSecondSent = 200 * 1024;
  env_.set("QEL_RPC_MAX_BUFFERED_BYTES", std::to_string(1 << 20));
  env_.set("QEL_RPC_MAX_CONNECTIONS", "16");  // their allowances take 128 KiB of the budget
  // The shares as large as the budget: here the budget in all binds.
  for (const char* share : {"QEL_RPC_MAX_BUFFERED_BYTES_PER_CONNECTION", "QEL_RPC_MAX_BUFFERED_BYTES_PER_PROCESS",
                            "QEL_RPC_MAX_BUFFERED_BYTES_PER_ACCOUNT"})
    env_.set(share, std::to_string(1 << 20));
  Serve(L"budget");
  const std::string body = testing::echo_body(kLarge - 17);
  ASSERT_EQ(body.size(), kLarge);
  raw_client first(L"budget"), second(L"budget");
  // All but the last bytes of the first: it holds the buffer they need, the body's size.
  first.send_all(raw_client::call_header(testing::kEcho, kLarge, 1) + body.substr(0, kLarge - 100));
  ASSERT_TRUE(eventually([] { return server_buffered_frame_bytes() == kLarge + 1; }));
  // The second's bytes find no room once its buffer would pass what the first leaves.
  second.send_all(raw_client::call_header(testing::kEcho, kLarge, 1));
  ASSERT_TRUE(second.send_all(body.substr(0, kSecondSent)));
  frame answer;
  ASSERT_EQ(second.next(answer), raw_client::outcome::frame);
  EXPECT_EQ(raw_client::fault_status(answer), RPC_S_SERVER_TOO_BUSY) << "no room for a second one";
  EXPECT_EQ(server_buffered_frame_bytes(), kLarge + 1) << "what came of the refused body went";
  std::vector<rpc_arg> small(6);
  small[1].bytes = std::string(kSmallBodyBytes - 64, 's');
  small[2].number = static_cast<LONG>(small[1].bytes.size());
  EXPECT_EQ(Call(Bind(L"budget"), testing::kEcho, small), RPC_S_OK) << "small calls are not counted";
  ASSERT_TRUE(first.send_all(body.substr(kLarge - 100)));
  ASSERT_EQ(first.next(answer), raw_client::outcome::frame);
  EXPECT_EQ(answer.header.type, frame_type::reply);
  // The frame's buffer went once it was whole, the reply's pieces (what the socket did not take
  // at once) as they went out.
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; }));
  ASSERT_TRUE(second.send_all(std::string(kLarge - kSecondSent, 'x')));  // the rest of the refused one, dropped
  second.send_all(raw_client::call_header(testing::kEcho, kLarge, 2) + body);
  ASSERT_EQ(second.next(answer), raw_client::outcome::frame);
  EXPECT_EQ(answer.header.type, frame_type::reply) << "room again";
  EXPECT_EQ(answer.header.call_id, 2u);
}

// A connection keeps the buffers of its last large call for the next one, counted in the budget
// of large frames; once parked for the kept buffers' idle time it lets go of them and of their
// budget, and stays open; a connection that ends lets go of them at once.
TEST_F(RpcServerLimitsConcurrency, KeptBuffersOfALargeCallAreCountedAndLetGoOfOnceIdle) {
  constexpr std::size_t kLarge = 300 * 1024;
  Serve(L"kept");
  std::wstring text = L"ncalrpc:[kept]";
  std::vector<rpc_arg> large(6), small(6);
  large[1].bytes.assign(kLarge, 'k');
  large[2].number = static_cast<LONG>(kLarge);
  set_kept_buffers_idle_time(std::chrono::hours(1));
  RPC_BINDING_HANDLE ending = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &ending), RPC_S_OK);
  ASSERT_EQ(Call(ending, testing::kEcho, large), RPC_S_OK);
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() >= 3 * kLarge; })) << "kept and counted";
  RpcBindingFree(&ending);
  EXPECT_TRUE(eventually([] { return live_server_connections() == 0 && server_buffered_frame_bytes() == 0; }))
      << "an ended connection lets go of them";

  RPC_BINDING_HANDLE binding = Bind(L"kept");
  ASSERT_EQ(Call(binding, testing::kEcho, large), RPC_S_OK);
  ASSERT_TRUE(eventually([] { return server_buffered_frame_bytes() >= 3 * kLarge; }));
  set_kept_buffers_idle_time(std::chrono::milliseconds(20));
  ASSERT_EQ(Call(binding, testing::kEcho, small), RPC_S_OK);  // kept on, now to be let go of soon
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; })) << "let go of once idle";
  EXPECT_EQ(live_server_connections(), 1u) << "the idle connection stays open";
  EXPECT_EQ(Call(binding, testing::kEcho, large), RPC_S_OK);

  set_kept_buffers_idle_time(std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; }));
}

// What a parked connection still holds for its peer after a call, counted or not, its kept
// buffers let go of only after an hour: after a small call nothing (they go at once, with the
// parser's buffer); after a call of 6 MiB at most 4 MiB (here nothing: they hold more); after
// one of 1 MiB what it kept, counted.
TEST_F(RpcServerLimitsConcurrency, AParkedConnectionKeepsNoSmallBuffersAndAtMost4MiBOfALargeCall) {
  Serve(L"parked");
  set_kept_buffers_idle_time(std::chrono::hours(1));
  const struct {
    std::size_t bytes;
    std::size_t least, most;
  } calls[] = {{16, 0, 0}, {6u << 20, 0, kKeptCallBytes}, {1u << 20, 2u << 20, kKeptCallBytes}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.bytes);
    std::wstring text = L"ncalrpc:[parked]";
    RPC_BINDING_HANDLE binding = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
    std::vector<rpc_arg> args(6);
    args[1].bytes.assign(c.bytes, 'k');
    args[2].number = static_cast<LONG>(c.bytes);
    EXPECT_EQ(Call(binding, testing::kEcho, args), RPC_S_OK);
    std::vector<std::size_t> kept;
    EXPECT_TRUE(eventually([&] { return (kept = parked_connections_kept_bytes()).size() == 1; })) << "parked";
    if (kept.size() == 1) {
      EXPECT_GE(kept[0], c.least);
      EXPECT_LE(kept[0], c.most);
    }
    EXPECT_LE(server_buffered_frame_bytes(), c.most) << "what it keeps beyond a small call's is counted";
    RpcBindingFree(&binding);
    ASSERT_TRUE(eventually([] { return live_server_connections() == 0 && server_buffered_frame_bytes() == 0; }));
  }
  set_kept_buffers_idle_time(std::chrono::milliseconds(250));
  // Five hundred small calls at once, then a frame begun: parked with it, the connection holds
  // no more for it than its allowance (its buffer did not grow with the calls that came).
  raw_client raw(L"parked");
  std::string pipelined;
  for (std::uint32_t id = 1; id <= 500; ++id) pipelined += raw_client::call(testing::kEcho, empty_echo_body(), id);
  ASSERT_TRUE(raw.send_all(pipelined + raw_client::call_header(testing::kEcho, 100).substr(0, 30)));
  for (int answered = 0; answered < 500; ++answered) {
    frame reply;
    ASSERT_EQ(raw.next(reply), raw_client::outcome::frame);
  }
  std::vector<std::size_t> kept;
  EXPECT_TRUE(eventually([&] { return (kept = parked_connections_kept_bytes()).size() == 1; })) << "parked";
  if (kept.size() == 1) {
    EXPECT_LE(kept[0], kConnectionAllowance);
  }
}

// A peer that reads none of its answers: what its socket does not take waits in its
// connection's output, counted in the budget, while no thread waits and its calls are done
// (another of its calls is admitted and answered behind them); the connection ends once the
// peer has taken nothing for the send limit, or once its output is full.
TEST_F(RpcServerLimitsConcurrency, AnswersThePeerDoesNotTakeWaitInItsOutputUntilTheSendLimitOrItIsFull) {
  constexpr std::size_t kReply = 512 * 1024;
  Serve(L"output");
  set_answer_send_limit(std::chrono::minutes(10));
  const std::string echo = raw_client::call(testing::kEcho, testing::echo_body(kReply));
  raw_client unread(L"output");
  for (std::uint32_t id = 1; id <= 8; ++id) {
    std::string call = echo;
    testing::put_u32_at(call, 8, id);  // the call id
    ASSERT_TRUE(unread.send_all(call));
  }
  ASSERT_TRUE(eventually([] {
    const auto kept = parked_connections_kept_bytes();
    return kept.size() == 1 && kept[0] >= 7 * kReply;
  })) << "the eight answers wait in the output";
  EXPECT_GE(server_buffered_frame_bytes(), 7 * kReply) << "counted";
  unread.send(raw_client::call(testing::kWho, le32(0), 9));
  std::set<std::uint32_t> answered;
  for (frame reply; answered.size() < 9 && unread.next(reply) == raw_client::outcome::frame;) {
    EXPECT_EQ(reply.header.type, frame_type::reply) << reply.header.call_id;
    answered.insert(reply.header.call_id);
  }
  EXPECT_EQ(answered.size(), 9u) << "every call answered, none refused for calls still in flight";
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; })) << "the output went out";

  // The send limit: a peer that takes nothing of its answer loses its connection.
  set_answer_send_limit(std::chrono::milliseconds(200));
  {
    raw_client stalled(L"output");
    ASSERT_TRUE(stalled.send_all(echo));
    ASSERT_TRUE(eventually([] { return live_server_connections() == 2; }));
    ASSERT_TRUE(eventually([] { return live_server_connections() == 1; })) << "ended after the send limit";
    frame partial;
    EXPECT_EQ(stalled.next(partial), raw_client::outcome::closed);
  }
  // A full output: more than 16 MiB of answers waiting.
  set_answer_send_limit(std::chrono::minutes(10));
  {
    raw_client greedy(L"output");
    ASSERT_TRUE(greedy.send_all(echo));
    ASSERT_TRUE(eventually([] { return live_server_connections() == 2; }));
    for (std::size_t sent = 1; sent < 40 && greedy.send_all(echo); ++sent) {
    }
    ASSERT_TRUE(eventually([] { return live_server_connections() == 1; })) << "ended once its output was full";
  }
  EXPECT_TRUE(eventually([] { return server_buffered_frame_bytes() == 0; }));
  set_answer_send_limit(std::chrono::seconds(10));
  EXPECT_TRUE(RawEcho(unread, 10)) << "the other connection is served on";
}

// Accepting a connection fails for a moment (no buffer space, no memory, a protocol error): the
// endpoint reports it and serves the next peer; only its own close ends its listener.
TEST_F(RpcServerLimitsConcurrency, AnEndpointWhoseAcceptFailsOnceServesTheNextPeer) {
  Serve(L"accepting");
  platform::testing::debug_output_capture output;
  const struct {
    int error;
    bool reported;
  } cases[] = {{ENOBUFS, true}, {EPROTO, true}, {ENOBUFS, false}};  // the same error again: within a minute
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::size_t reports_before = Count(output.text(), "qel rpc warning: ");
    inject_accept_error(c.error);
    {
      raw_client dropped(L"accepting");
      frame none;
      EXPECT_EQ(dropped.next(none), raw_client::outcome::closed) << "taken by the failed accept";
    }
    child_process next("call-who", {"accepting", "-", "2000"});
    ExpectServed(next);
    const std::string text = output.text();
    EXPECT_EQ(Count(text, "qel rpc warning: "), reports_before + (c.reported ? 1 : 0)) << text;
    EXPECT_NE(text.find(std::string("(") + ::strerrorname_np(c.error) + "); retrying"), std::string::npos) << text;
  }
}

TEST_F(RpcServerLimitsConcurrency, AnInvalidSettingIsReportedOnceWithTheDefaultUsed) {
  platform::testing::debug_output_capture output;
  // Values no other test sets: each is reported once in the process.
  env_.set("QEL_RPC_IDLE_TIMEOUT_MS", "30s");
  env_.set("QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT", "-1");
  env_.set("QEL_RPC_ALLOWED_UIDS", "0,nobody");
  for (int i = 0; i < 3; ++i) {
    current_server_limits();
    EXPECT_EQ(allowed_uids(), (std::set<uid_t>{0, ::geteuid()}));
  }
  env_.set("QEL_RPC_IDLE_TIMEOUT_MS", "1e3\n");
  current_server_limits();
  const std::string text = output.text();
  const std::string in_all = std::to_string(default_server_limits().connections / 2);
  for (const std::string& line : std::vector<std::string>{
           "qel rpc warning: QEL_RPC_IDLE_TIMEOUT_MS=\"30s\" is not a valid value; the default 30000 is used\n",
           "qel rpc warning: QEL_RPC_IDLE_TIMEOUT_MS=\"1e3\\x0a\" is not a valid value; the default 30000 is used\n",
           "qel rpc warning: QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT=\"-1\" is not a valid value; the default " + in_all +
               " is used\n",
           "qel rpc warning: QEL_RPC_ALLOWED_UIDS=\"0,nobody\" is not a valid value; the default 0," +
               std::to_string(::geteuid()) + " is used\n"})
    EXPECT_EQ(Count(text, line), 1u) << text;
  EXPECT_EQ(Count(text, "qel rpc warning: "), 4u) << text;
}

// A listener at an endpoint that accepts only when the test says so, its backlog (of one) full.
class RpcConnectWaitConcurrency : public testing::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_GE(open_folder(true).get(), 0);
    listener_ = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = LocalRpcEndpointPath(L"stalled");
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.get(), 0), 0);
    for (;;) {
      unique_fd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      queued_.push_back(std::move(queued));
    }
    ASSERT_EQ(errno, EAGAIN) << "the backlog is full";
  }
  // Whether thread `tid` of this process waits for room in a listener's backlog.
  static bool WaitsForRoom(pid_t tid) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    wchan >> where;
    return where == "unix_wait_for_peer";
  }
  // Starts `connect` on a thread of its own; returns once that thread waits for room (false: it
  // never did, having ended first).
  template <typename Fn>
  bool StartWaiting(std::thread& thread, std::atomic<bool>& done, Fn&& connect) {
    std::atomic<pid_t> tid{0};
    thread = std::thread([&, connect] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      connect();
      done = true;
    });
    return testing::eventually([&] { return done || (tid != 0 && WaitsForRoom(tid)); }) && !done;
  }

  unique_fd listener_;
  std::vector<unique_fd> queued_;
};

TEST_F(RpcConnectWaitConcurrency, AConnectThatMeetsAFullBacklogWaitsForRoomWithinTheCallsTimeOut) {
  unique_fd socket;
  peer_identity server;
  std::atomic<RPC_STATUS> status{-1};
  std::atomic<bool> done{false};
  std::thread connecting;
  const bool waited = StartWaiting(connecting, done, [&] { status = connect_endpoint(L"stalled", socket, server); });
  EXPECT_TRUE(waited) << "ended at once with " << status.load();
  const unique_fd taken(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));  // room for one
  connecting.join();
  EXPECT_EQ(status.load(), RPC_S_OK) << "connected once there was room";
  EXPECT_EQ(server.pid, ::getpid());

  // Room that never comes: no server, after the wait and well within a call's default time-out.
  const auto began = clock::now();
  unique_fd other;
  EXPECT_EQ(connect_endpoint(L"stalled", other, server), RPC_S_SERVER_UNAVAILABLE);
  const auto took = clock::now() - began;
  EXPECT_GE(took, kConnectWait);
  EXPECT_LT(took, std::chrono::milliseconds(kDefaultRpcCallTimeoutMs));

  // A call with a shorter time-out waits no longer than that.
  constexpr ULONG kShortMs = 200;
  RPC_BINDING_HANDLE hurried = Bind(L"stalled", kShortMs);
  std::vector<rpc_arg> args(1);
  const auto called = clock::now();
  EXPECT_EQ(Call(hurried, testing::kWho, args), RPC_S_SERVER_UNAVAILABLE);
  const auto call_took = clock::now() - called;
  EXPECT_GE(call_took, std::chrono::milliseconds(kShortMs));
  EXPECT_LT(call_took, kConnectWait) << "within the call's own time-out";
}

// A binding whose connect waits for room holds no lock that other calls of the process need.
TEST_F(RpcConnectWaitConcurrency, OtherCallsGoOnWhileAConnectWaitsForRoom) {
  Serve(L"served");
  RPC_BINDING_HANDLE stalled = Bind(L"stalled", 5000), served = Bind(L"served", 5000);
  std::atomic<RPC_STATUS> status{-1};
  std::atomic<bool> done{false};
  std::thread calling;
  const bool waited = StartWaiting(calling, done, [&] {
    std::vector<rpc_arg> args(1);
    status = Call(stalled, testing::kWho, args);
  });
  EXPECT_TRUE(waited) << "ended at once with " << status.load();
  std::vector<rpc_arg> args(1);
  EXPECT_EQ(Call(served, testing::kWho, args), RPC_S_OK);
  EXPECT_FALSE(done) << "answered while the other call's connect still waited";
  calling.join();
  EXPECT_EQ(status.load(), RPC_S_SERVER_UNAVAILABLE);
}

// Bounds measured on the serving process (this one, or a child) from /proc while a peer process
// holds what it can; not under ThreadSanitizer, whose shadow memory and threads would be counted.
class RpcServerBounds : public RpcFixture {
 protected:
  void WarmUp(const std::wstring& endpoint) {
    std::wstring text = L"ncalrpc:[" + endpoint + L"]";
    RPC_BINDING_HANDLE binding = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
    std::vector<rpc_arg> args(6);
    args[1].bytes = std::string(1 << 16, 'w');
    args[2].number = 1 << 16;
    EXPECT_EQ(Call(binding, testing::kEcho, args), RPC_S_OK);
    RpcBindingFree(&binding);
    ASSERT_TRUE(eventually([] { return live_server_connections() == 0; }));
  }
  // Another process's call at `endpoint` is answered (its own limit: 2 s); how long it took is
  // recorded.
  void ExpectAnotherProcessServed(const std::string& endpoint) {
    const auto asked = std::chrono::steady_clock::now();
    child_process other("call-who", {endpoint, "-", "2000"});
    ExpectServed(other);
    RecordProperty(
        "other_answered_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  }
};

// A process sends sixteen large frames at the defaults, each announcing 16 MiB and sending all
// its bytes but the last: what they hold stops at the process's share of the budget (a frame
// that what is left of it cannot hold is refused when its header comes), and so does the
// server's memory.
TEST_F(RpcServerBounds, SixteenUnfinishedLargeFramesRaiseTheServersMemoryByAtMost256MiB) {
  constexpr std::uint32_t kAnnounced = 16u << 20;
  env_.set("QEL_RPC_FRAME_TIMEOUT_MS", "600000");  // they stay unfinished throughout
  Serve(L"large");
  WarmUp(L"large");
  const long before = StatusKiB(::getpid(), "VmRSS:");
  child_process peer("send-large-frames", {"large", "16", std::to_string(kAnnounced - 1)});
  const std::string line = peer.read_line();
  std::size_t refused = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "sent %zu", &refused), 1) << line;
  const std::uint64_t share = default_server_limits().buffered_bytes_per_process;
  const std::uint64_t held = server_buffered_frame_bytes();
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("held_bytes", std::to_string(held));
  EXPECT_LE(held, share) << "a process holds no more than its share";
  EXPECT_GE(held, share - kAnnounced) << "it filled its share";
  EXPECT_EQ(reserved_bytes_of_process(static_cast<pid_t>(peer.pid())), held);
  EXPECT_GE(refused, 16 - share / kAnnounced) << "the frames beyond its share are refused";
  const long grown = StatusKiB(::getpid(), "VmRSS:") - before;
  RecordProperty("rss_growth_kib", static_cast<int>(grown));
  EXPECT_LE(grown, 256 * 1024) << "kB more than before the peer";
  child_process other("call-who", {"large", "-", "2000"});
  ExpectServed(other);
  peer.kill();
  peer.wait();
  EXPECT_TRUE(eventually([] { return live_server_connections() == 0 && server_buffered_frame_bytes() == 0; }));
}

TEST_F(RpcServerBounds, AProcessHoldingTenThousandConnectionsStopsNoOtherProcessAndHoldsNoThreads) {
  // On a loaded machine the pool starts threads while the connections arrive; those beyond the
  // few it keeps leave once idle, here soon rather than after the shipped 20 s. Threads that
  // the held connections kept would never leave.
  set_server_thread_idle_leave(std::chrono::milliseconds(100));
  Serve(L"crowd");
  WarmUp(L"crowd");
  const std::size_t threads = testing::entries_in("/proc/self/task");
  const std::size_t descriptors = testing::entries_in("/proc/self/fd");
  const std::size_t share = default_server_limits().connections_per_process;
  child_process peer("hold-connections", {"crowd", "10000"});
  EXPECT_EQ(peer.read_line(),
            "admitted " + std::to_string(share) + " refused " + std::to_string(10000 - share) + " other 0");
  EXPECT_EQ(live_server_connections(), share);
  EXPECT_TRUE(eventually([&] { return testing::entries_in("/proc/self/task") <= threads + 8; }))
      << testing::entries_in("/proc/self/task") << " threads, were " << threads << ": idle connections hold no thread";
  RecordProperty("threads_before", static_cast<int>(threads));
  RecordProperty("threads_held", static_cast<int>(testing::entries_in("/proc/self/task")));
  EXPECT_LE(testing::entries_in("/proc/self/fd"), descriptors + share + 8);
  ExpectAnotherProcessServed("crowd");
}

// "sent <calls> replaced <connections>" from a pipeline-calls child: it sent them all (what it
// replaced, the server ended).
void ExpectSent(child_process& peer, std::size_t calls) {
  const std::string line = peer.read_line();
  EXPECT_EQ(line.rfind("sent " + std::to_string(calls) + " replaced ", 0), 0u) << line;
}

TEST_F(RpcServerBounds, CallsInFlightStopAtTheSharesOfTheirConnectionAndTheirProcess) {
  set_server_thread_idle_leave(std::chrono::milliseconds(100));
  Serve(L"shares");
  WarmUp(L"shares");
  const std::size_t threads = testing::entries_in("/proc/self/task");
  const server_limits limits = default_server_limits();
  const struct {
    std::size_t connections, calls, admitted;
  } cases[] = {{3, 700, 3 * limits.calls_per_connection},  // each connection's share binds
               {5, 300, limits.calls_per_process}};        // the process's share binds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connections);
    // Calls that hold their serving threads until the peer ends, more than the interface's own
    // limit (1234): beyond its shares they are refused on its connections.
    const std::size_t refused = c.connections * c.calls - c.admitted;
    child_process peer("pipeline-calls", {"shares", std::to_string(c.connections), std::to_string(c.calls), "hold",
                                          std::to_string(refused)});
    ExpectSent(peer, c.connections * c.calls);
    EXPECT_EQ(peer.read_line(), "refused " + std::to_string(refused));
    EXPECT_TRUE(eventually([&] { return server_threads() > c.admitted; }))
        << server_threads() << " serving threads: each call admitted holds one";
    ExpectAnotherProcessServed("shares");
    EXPECT_LE(testing::entries_in("/proc/self/task"), 400u);
    peer.kill();
    peer.wait();
    EXPECT_TRUE(eventually([&] { return testing::entries_in("/proc/self/task") <= threads + 8; }));
  }
}

TEST_F(RpcServerBounds, ThreeConnectionsOf700UnreadCallsHoldNoThreadsAndStopNoOtherProcess) {
  set_server_thread_idle_leave(std::chrono::milliseconds(100));
  Serve(L"unread");
  WarmUp(L"unread");
  const std::size_t threads = testing::entries_in("/proc/self/task");
  // Echoes of 1 KiB whose answers the peer never reads: far more than its sockets take.
  child_process peer("pipeline-calls", {"unread", "3", "700", "echo", "none"});
  ExpectSent(peer, 2100);
  ExpectAnotherProcessServed("unread");
  EXPECT_LE(testing::entries_in("/proc/self/task"), 400u);
  // Threads the pool started while the calls came leave once idle; threads waiting for the peer
  // to read would stay until the send limit (10 s).
  EXPECT_TRUE(
      eventually([&] { return testing::entries_in("/proc/self/task") <= threads + 16; }, std::chrono::seconds(5)))
      << testing::entries_in("/proc/self/task") << " threads, were " << threads;
  EXPECT_GT(server_buffered_frame_bytes(), 0u) << "the answers wait in the connections' output, counted";
}

TEST_F(RpcServerBounds, FourThousandConnectionsHoldingSmallFramesRaiseTheServersMemoryByAtMost160MiB) {
  constexpr std::uint32_t kBody = 65535;  // of a frame announcing 64 KiB
  constexpr std::size_t kPeers = 4, kEach = 1020;
  env_.set("QEL_RPC_FRAME_TIMEOUT_MS", "600000");  // they stay unfinished throughout
  env_.set("QEL_RPC_MAX_CONNECTIONS_PER_PROCESS", std::to_string(kEach));
  // The peers are all of this account, whose share would stop them at half of the connections,
  // and their processes and account at their shares of the budget: here the budget in all binds.
  env_.set("QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT", "65536");
  for (const char* share : {"QEL_RPC_MAX_BUFFERED_BYTES_PER_PROCESS", "QEL_RPC_MAX_BUFFERED_BYTES_PER_ACCOUNT"})
    env_.set(share, std::to_string(kDefaultBufferedBytes));
  Serve(L"small");
  WarmUp(L"small");
  const long before = StatusKiB(::getpid(), "VmRSS:");
  std::vector<std::unique_ptr<child_process>> peers;
  for (std::size_t i = 0; i < kPeers; ++i)
    peers.push_back(std::make_unique<child_process>(
        "hold-frames", std::vector<std::string>{"small", std::to_string(kEach), std::to_string(kBody)}));
  std::size_t held = 0;
  for (auto& peer : peers) {
    std::size_t frames = 0, refused = 0;
    const std::string line = peer->read_line();
    ASSERT_EQ(std::sscanf(line.c_str(), "held %zu refused %zu", &frames, &refused), 2) << line;
    EXPECT_EQ(frames + refused, kEach);
    held += frames;
  }
  const std::uint64_t budget = counted_budget(default_server_limits());
  // Each held frame holds the buffer its body needs (its 65,536 bytes and a terminator).
  constexpr std::uint64_t kFrameMemory = kBody + 2;
  EXPECT_EQ(held, budget / kFrameMemory) << "each held frame takes its memory of the budget, the rest are refused";
  EXPECT_EQ(server_buffered_frame_bytes(), held * kFrameMemory);
  EXPECT_EQ(live_server_connections(), kPeers * kEach);
  const long grown = StatusKiB(::getpid(), "VmRSS:") - before;
  RecordProperty("rss_growth_kib", static_cast<int>(grown));
  RecordProperty("frames_held", static_cast<int>(held));
  EXPECT_LE(grown, 160 * 1024) << "kB more than before the peers";
  child_process other("call-who", {"small", "-", "2000"});
  ExpectServed(other);
  peers.clear();
  EXPECT_TRUE(eventually([] { return live_server_connections() == 0 && server_buffered_frame_bytes() == 0; }));
}

TEST_F(RpcServerBounds, AServerThatCannotMakeThreadsRefusesCallsAndServesAgainWhenTheyEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account's process limit needs root (root's own is not enforced)";
  // An account no other process runs as: its process limit counts this server's threads alone.
  child_process server("serve-limited", {"limited", "64071", "8"});
  ASSERT_EQ(server.read_line(), "status 0");
  child_process peer("hold-calls", {"limited", "100"});
  const std::string held = peer.read_line();
  ASSERT_EQ(held.rfind("refused ", 0), 0u) << held;
  RecordProperty("calls_held", held.substr(8));
  {
    std::vector<rpc_arg> args(1);
    RPC_BINDING_HANDLE binding = nullptr;
    std::wstring text = L"ncalrpc:[limited]";
    ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
    // The peer's last answered call may still hold its thread for a moment after its answer
    // left, so this call finds either that thread free or none: an answer either way.
    const RPC_STATUS status = Call(binding, testing::kWho, args);
    EXPECT_TRUE(status == RPC_S_OUT_OF_RESOURCES || status == RPC_S_OK) << status << ": the server lives on";
    RpcBindingFree(&binding);
  }
  peer.kill();
  peer.wait();
  EXPECT_EQ(server.read_line(), "idle") << "the held calls ended with their caller";
  std::vector<rpc_arg> args(1);
  LONG pid = 0;
  EXPECT_EQ(Call(Bind(L"limited", 5000), testing::kWho, args, &pid), RPC_S_OK);
  EXPECT_EQ(pid, static_cast<LONG>(::getpid()));
}

// Two processes connect and close in a loop as fast as they can; a client that connects anew for
// each of its calls is still served (its connect waits for room when the backlog is full for a
// moment). The serving process is a third process; its processor time is recorded.
TEST_F(RpcServerBounds, PeersConnectingAndClosingInALoopLeaveAClientItsConnects) {
  child_process server("serve", {"looped"});
  ASSERT_EQ(server.read_line(), "status 0");
  child_process first("connect-close", {"looped"}), second("connect-close", {"looped"});
  ASSERT_EQ(first.read_line(), "looping");
  ASSERT_EQ(second.read_line(), "looping");
  const long cpu_before = ProcessorTimeMs(server.pid());
  const auto began = std::chrono::steady_clock::now();
  constexpr int kCalls = 20;
  int served = 0;
  std::map<RPC_STATUS, int> failures;
  for (int i = 0; i < kCalls; ++i) {
    std::wstring text = L"ncalrpc:[looped]";
    RPC_BINDING_HANDLE binding = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
    RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, 5000);
    std::vector<rpc_arg> args(1);
    const RPC_STATUS status = Call(binding, testing::kWho, args);
    if (status == RPC_S_OK)
      ++served;
    else
      ++failures[status];
    RpcBindingFree(&binding);
  }
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  RecordProperty("served", served);
  RecordProperty("wall_ms", static_cast<int>(wall.count()));
  RecordProperty("server_cpu_ms", static_cast<int>(ProcessorTimeMs(server.pid()) - cpu_before));
  std::string seen;
  for (const auto& [status, count] : failures) seen += " " + std::to_string(status) + ": " + std::to_string(count);
  EXPECT_GE(served, kCalls * 95 / 100) << "failures:" << seen;
}

}  // namespace
}  // namespace qel::platform::rpc
