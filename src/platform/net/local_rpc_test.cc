/*
 * Checks the local RPC client against real Unix domain sockets, then UUID creation and debugger
 * detection. The fixture points QEL_RPC_DIR at a sandbox folder first, so a test can put a server,
 * a plain file or a link where the client will look for the endpoint. A test then binds a string
 * such as ncalrpc:[ep] and makes one fixed call, while a thread, a forked child or just the listen
 * backlog plays the server. A server must be listening before the call starts, since the client
 * reports a missing one at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "env_scope.h"
#include "platform/debugapi.h"
#include "platform/processthreadsapi.h"
#include "platform/rpcdce.h"
#include "platform/unicode.h"
#include "sandbox.h"
#include "tracer.h"

namespace qel::platform {
namespace {

// The bytes differ from their neighbours so that a swapped field or byte order shows in the frame:
// 0x01020304 must go out as 04 03 02 01, and version {2, 1} as 02 00 01 00.
constexpr RPC_SYNTAX_IDENTIFIER kInterface = {
    {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}}, {2, 1}};

// A socket bound at the path; -1 when it cannot be.
int BoundSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size minus one keep a terminating null. The path has to fit in
  // sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failed socket call is caught here too, because bind on -1 fails. On success the caller owns
  // the descriptor.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket at the endpoint's path.
int Listen(const std::string& path) {
  const int fd = BoundSocket(path);
  // With a backlog, the kernel completes a client's connect before anyone calls accept; the silent
  // server test depends on this.
  if (fd >= 0 && ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds one binding per test. Bind overwrites binding_ without freeing the old one, so call it at
// most once in a test; TearDown frees it, and skips tests that never bound.
class LocalRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::sandbox_path("rpc");
    std::filesystem::create_directories(folder_);
    env_.set("QEL_RPC_DIR", folder_);
  }
  void TearDown() override {
    if (binding_ != nullptr) RpcBindingFree(&binding_);
  }
  RPC_BINDING_HANDLE Bind(const wchar_t* text) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(text), &binding_), RPC_S_OK);
    return binding_;
  }
  // The 7, the length 2 and the bytes "ab" reappear at the end of the expected frame, so change
  // them together.
  RPC_STATUS Call(ULONG* result) { return RpcCallLocalProcedure(binding_, kInterface, 7, "ab", 2, result); }

  std::string folder_;
  test::env_scope env_;
  RPC_BINDING_HANDLE binding_ = nullptr;
};

TEST_F(LocalRpc, StringBindings) {
  RPC_WSTR text = nullptr;
  // The endpoint has brackets of its own. Composing adds an outer pair, and parsing must strip
  // just that pair again.
  wchar_t protseq[] = L"ncalrpc", endpoint[] = L"[wZeRudier64]", address[] = L"host";
  ASSERT_EQ(RpcStringBindingComposeW(nullptr, protseq, nullptr, endpoint, nullptr, &text), RPC_S_OK);
  EXPECT_STREQ(text, L"ncalrpc:[[wZeRudier64]]");
  RPC_BINDING_HANDLE binding = nullptr;
  EXPECT_EQ(RpcBindingFromStringBindingW(text, &binding), RPC_S_OK);
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
  EXPECT_EQ(binding, nullptr);
  EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(RpcStringBindingComposeW(nullptr, protseq, address, endpoint, nullptr, &text), RPC_S_INVALID_ARG);

  // Three kinds of refusal are told apart: another protocol sequence, broken overall syntax, and
  // an endpoint that is empty or would work as a path, like "a/b" or "..". The protocol sequence
  // matches in either case.
  const struct {
    const wchar_t* text;
    RPC_STATUS status;
  } cases[] = {
      {L"ncalrpc:[ep]", RPC_S_OK},
      {L"NCALRPC:[ep]", RPC_S_OK},
      {L"ncacn_ip_tcp:[135]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {L"ncalrpc", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:ep", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:[ep", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:[a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:[..]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:[]", RPC_S_INVALID_ENDPOINT_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.text));
    RPC_BINDING_HANDLE made = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(c.text), &made), c.status);
    if (made != nullptr) RpcBindingFree(&made);
  }
  // A pointer that did not come from a binding call must be refused with a status.
  int not_a_binding = 0;
  RPC_BINDING_HANDLE bogus = &not_a_binding;
  EXPECT_EQ(RpcBindingFree(&bogus), RPC_S_INVALID_BINDING);
  EXPECT_EQ(RpcBindingSetOption(bogus, RPC_C_OPT_CALL_TIMEOUT, 10), RPC_S_INVALID_BINDING);
}

TEST_F(LocalRpc, OneCallCarriesTheFrameAndTheAnswer) {
  const int listener = Listen(LocalRpcEndpointPath(L"ep"));
  ASSERT_GE(listener, 0);
  std::string received;
  // The server needs its own thread because the call blocks until the answer arrives. The socket
  // already listens, so it does not matter which side runs first.
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[64];
    // 30 bytes are 16 of UUID, 4 of version, 4 of number, 4 of length and 2 of payload. A stream
    // may deliver them in pieces, hence the loop; end of stream or an error also ends it, so that
    // join returns.
    while (received.size() < 30) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    // Least significant byte first: 44 33 22 11 is read as 0x11223344.
    const unsigned char answer[4] = {0x44, 0x33, 0x22, 0x11};
    [[maybe_unused]] auto written = ::write(connection, answer, 4);
    ::close(connection);
  });
  Bind(L"ncalrpc:[ep]");
  ULONG result = 0;
  EXPECT_EQ(Call(&result), RPC_S_OK);
  // The join must come before received is compared, as the thread writes to it without a lock.
  server.join();
  ::close(listener);
  EXPECT_EQ(result, 0x11223344u);
  const unsigned char expected[] = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0a,
                                    0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x02, 0x00, 0x01, 0x00,
                                    0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a',  'b'};
  EXPECT_EQ(received, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST_F(LocalRpc, NoServerAndNoLinks) {
  // Binding succeeds with no server present, so one binding serves all the stages below.
  Bind(L"ncalrpc:[ep]");
  ULONG result = 0;
  EXPECT_EQ(Call(&result), RPC_S_SERVER_UNAVAILABLE) << "no socket";
  test::write_file(folder_ + "/ep", "x");
  EXPECT_EQ(Call(&result), RPC_S_SERVER_UNAVAILABLE) << "a regular file";
  std::filesystem::remove(folder_ + "/ep");
  // A link to a live server elsewhere is not the endpoint.
  const std::string elsewhere = test::sandbox_path("elsewhere.sock");
  const int listener = Listen(elsewhere);
  ASSERT_GE(listener, 0);
  std::filesystem::create_symlink(elsewhere, folder_ + "/ep");
  EXPECT_EQ(Call(&result), RPC_S_SERVER_UNAVAILABLE) << "a link";
  // A connection waiting in the backlog would make the listener readable. Zero from a poll that
  // does not wait means the client never followed the link.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "nothing reached the server behind the link";
  ::close(listener);
  std::filesystem::remove(folder_ + "/ep");
  // Closing a listener leaves its socket file behind, so this stage has a real socket at the path
  // that refuses connections. The link has to be removed first, or bind would fail.
  const int closed = Listen(LocalRpcEndpointPath(L"ep"));
  ::close(closed);
  EXPECT_EQ(Call(&result), RPC_S_SERVER_UNAVAILABLE) << "nobody listening";
}

TEST_F(LocalRpc, SilentServerEndsTheCallAtItsLimit) {
  const int listener = Listen(LocalRpcEndpointPath(L"ep"));
  ASSERT_GE(listener, 0);
  Bind(L"ncalrpc:[ep]");
  ASSERT_EQ(RpcBindingSetOption(binding_, RPC_C_OPT_CALL_TIMEOUT, 200), RPC_S_OK);
  EXPECT_EQ(RpcBindingSetOption(binding_, 99, 200), RPC_S_INVALID_ARG);
  ULONG result = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(&result), RPC_S_CALL_CANCELLED) << "accepted by the backlog, never answered";
  // The limit is 200 ms; the 3 seconds leave room for a slow machine while still catching a call
  // that ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::close(listener);
}

TEST_F(LocalRpc, ServerOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  // Bound before the fork, while still root, so the child needs no write access to the folder
  // after giving up its ids.
  const int fd = BoundSocket(LocalRpcEndpointPath(L"ep"));
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process. The peer's identity is
    // the one it has when it starts listening.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    // The parent waits for this byte, so its call cannot arrive before the child listens under the
    // new identity.
    const char byte = ::listen(fd, 4) == 0 ? 1 : 0;
    [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
    const int connection = ::accept(fd, nullptr, nullptr);
    char buffer[64];
    // Zero is end of stream, which gives exit code 0. Received data or a failed accept or read
    // gives 2.
    const ssize_t got = connection >= 0 ? ::read(connection, buffer, sizeof buffer) : -1;
    ::_exit(got == 0 ? 0 : 2);  // the client hung up without sending anything
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  Bind(L"ncalrpc:[ep]");
  ULONG result = 0;
  EXPECT_EQ(Call(&result), RPC_S_ACCESS_DENIED);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the untrusted server got no request";
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(fd);
}

TEST(LocalRpcUuid, RandomVersion4) {
  UUID first{}, second{};
  ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
  ASSERT_EQ(UuidCreate(&second), RPC_S_OK);
  // The version is the top four bits of Data3, so 0x4abc gives 4. The variant is the top two bits
  // of Data4[0], which must be 10.
  EXPECT_EQ(first.Data3 >> 12, 4);
  EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);
  EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
}

TEST(DebuggerPresence, UntracedProcess) {
  EXPECT_EQ(IsDebuggerPresent(), FALSE);
  // Starts as the opposite of the expected answer, so a call that succeeds without writing the
  // result is noticed.
  BOOL present = TRUE;
  ASSERT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
  EXPECT_EQ(present, FALSE);
  EXPECT_FALSE(CheckRemoteDebuggerPresent(reinterpret_cast<HANDLE>(0x1234), &present));
}

TEST(DebuggerPresence, TracedProcess) {
  {
    // The inner block ends the tracer's lifetime before the last check, which expects the process
    // to be untraced again.
    test::tracer debugger;
    if (!debugger.tracing()) GTEST_SKIP() << "this process cannot be traced here";
    EXPECT_EQ(IsDebuggerPresent(), TRUE);
    BOOL present = FALSE;
    ASSERT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
    EXPECT_EQ(present, TRUE);
  }
  EXPECT_EQ(IsDebuggerPresent(), FALSE) << "the tracer has gone";
}

}  // namespace
}  // namespace qel::platform
