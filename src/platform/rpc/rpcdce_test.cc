/*
 * Checks local RPC at its edges: how string bindings, UUIDs and endpoint names are composed,
 * parsed and turned into socket paths, and what a client reports when its peer is missing,
 * foreign, silent or refuses the call. The string and UUID tests need no server. Several LocalRpc
 * tests put files, links or bare sockets where the endpoint should be, so that the client meets
 * peers a regular server would not be. The raw call test registers a table of its own and sends
 * its argument bytes through RpcCallLocalProcedure.
 */
#include "platform/rpcdce.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rpc/testing/rpc_fixture.h"
#include "platform/unicode.h"
#include "sandbox.h"

namespace qel::platform::rpc {
namespace {

using testing::RpcFixture;

// Shared by the raw calls and the server table further down. The version is 2.1, and one case asks
// for 2.2.
constexpr RPC_SYNTAX_IDENTIFIER kRawInterfaceId = {
    {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}}, {2, 1}};

// A socket bound at the path; -1 when it cannot be.
int BoundSocket(const std::string& path) {
  // Binding is kept apart from listening because one test has a child process call listen on the
  // inherited socket under another user.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives a listening socket the caller must close, or -1. The kernel queues connections up to the
// backlog, so a client can connect although nobody accepts; the silent server test relies on that.
int Listen(const std::string& path) {
  const int fd = BoundSocket(path);
  if (fd >= 0 && ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies before freeing, so an assertion can use the text in one expression. A null pointer reads
// as (null), which makes a missing text fail visibly.
std::wstring FreeText(RPC_WSTR& text) {
  std::wstring copy = text != nullptr ? text : L"(null)";
  RpcStringFreeW(&text);
  return copy;
}

TEST(LocalRpcStrings, ComposeParseAndBind) {
  wchar_t protseq[] = L"ncalrpc", endpoint[] = L"[wZeRudier64]", address[] = L"host";
  wchar_t object[] = L"A9332C12-60A0-4032-8FDF-AFEC4B4B8002", bad_object[] = L"a9332c12-60a0-4032-8fdf-afec4b4b800";
  RPC_WSTR text = nullptr;
  // The endpoint brings brackets of its own and composing adds the outer pair, so the result has
  // two on each side.
  ASSERT_EQ(RpcStringBindingComposeW(nullptr, protseq, nullptr, endpoint, nullptr, &text), RPC_S_OK);
  EXPECT_EQ(FreeText(text), L"ncalrpc:[[wZeRudier64]]");
  ASSERT_EQ(RpcStringBindingComposeW(object, protseq, nullptr, endpoint, nullptr, &text), RPC_S_OK);
  EXPECT_EQ(FreeText(text), L"a9332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[[wZeRudier64]]") << "lowercase";
  // The last group of bad_object has 11 digits instead of 12.
  EXPECT_EQ(RpcStringBindingComposeW(bad_object, protseq, nullptr, endpoint, nullptr, &text),
            RPC_S_INVALID_STRING_UUID);
  EXPECT_EQ(RpcStringBindingComposeW(nullptr, protseq, address, endpoint, nullptr, &text), RPC_S_INVALID_ARG);

  wchar_t full[] = L"a9332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[name:3]";
  RPC_WSTR parsed_object = nullptr, parsed_protseq = nullptr, parsed_address = nullptr, parsed_endpoint = nullptr,
           parsed_options = nullptr;
  // The brackets are taken off, while the colon and the 3 belong to the name. Parts that are
  // absent come back as empty texts, not as null.
  ASSERT_EQ(
      RpcStringBindingParseW(full, &parsed_object, &parsed_protseq, &parsed_address, &parsed_endpoint, &parsed_options),
      RPC_S_OK);
  EXPECT_EQ(FreeText(parsed_object), L"a9332c12-60a0-4032-8fdf-afec4b4b8002");
  EXPECT_EQ(FreeText(parsed_protseq), L"ncalrpc");
  EXPECT_EQ(FreeText(parsed_address), L"");
  EXPECT_EQ(FreeText(parsed_endpoint), L"name:3");
  EXPECT_EQ(FreeText(parsed_options), L"");
  wchar_t no_protocol[] = L"nothing";
  EXPECT_EQ(RpcStringBindingParseW(no_protocol, nullptr, nullptr, nullptr, &parsed_endpoint, nullptr),
            RPC_S_INVALID_STRING_BINDING);

  // The status tells which part is wrong: an object that is no UUID, another protocol, missing
  // brackets, or a name that cannot be a file in the folder, such as one with a slash, the two
  // dots or nothing at all. An empty object before the @ counts as none.
  const struct {
    const wchar_t* text;
    RPC_STATUS status;
  } cases[] = {
      {L"ncalrpc:[ep]", RPC_S_OK},
      {L"NCALRPC:[ep]", RPC_S_OK},
      {L"a9332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[ep]", RPC_S_OK},
      {L"A9332C12-60A0-4032-8FDF-AFEC4B4B8002@ncalrpc:[ep]", RPC_S_OK},
      {L"not-a-uuid@ncalrpc:[ep]", RPC_S_INVALID_STRING_UUID},
      {L"ncacn_ip_tcp:[135]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {L"ncalrpc", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:ep", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:[ep", RPC_S_INVALID_STRING_BINDING},
      {L"@ncalrpc:[ep]", RPC_S_OK},
      {L"ncalrpc:[a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:[..]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {L"ncalrpc:[]", RPC_S_INVALID_ENDPOINT_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.text));
    RPC_BINDING_HANDLE made = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(c.text), &made), c.status);
    // A refused text leaves the handle null, with nothing to convert or free.
    if (made == nullptr) continue;
    RPC_WSTR back = nullptr;
    ASSERT_EQ(RpcBindingToStringBindingW(made, &back), RPC_S_OK);
    std::wstring expected = c.text;
    // The way back is normalised: the empty object goes together with its @, and protocol and
    // object are in lower case. Lowering the whole text is enough here because the endpoint ep is
    // lower case already.
    if (expected[0] == L'@') expected.erase(0, 1);
    for (auto& ch : expected) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    EXPECT_EQ(FreeText(back), expected);
    RpcBindingFree(&made);
  }
  int not_a_binding = 0;
  // Points at an int that was never handed out as a binding; both calls must answer with a status.
  RPC_BINDING_HANDLE bogus = &not_a_binding;
  EXPECT_EQ(RpcBindingFree(&bogus), RPC_S_INVALID_BINDING);
  EXPECT_EQ(RpcBindingSetOption(bogus, RPC_C_OPT_CALL_TIMEOUT, 10), RPC_S_INVALID_BINDING);
}

TEST(LocalRpcStrings, UuidTexts) {
  const UUID id{0xa9332c12, 0x60a0, 0x4032, {0x8f, 0xdf, 0xaf, 0xec, 0x4b, 0x4b, 0x80, 0x02}};
  RPC_WSTR text = nullptr;
  ASSERT_EQ(UuidToStringW(&id, &text), RPC_S_OK);
  EXPECT_EQ(FreeText(text), L"a9332c12-60a0-4032-8fdf-afec4b4b8002");
  // Upper and lower case digits give the same value. Braces, missing hyphens, a letter beyond f
  // and an underscore in place of the last hyphen are refused.
  const struct {
    const wchar_t* text;
    RPC_STATUS status;
  } cases[] = {
      {L"a9332c12-60a0-4032-8fdf-afec4b4b8002", RPC_S_OK},
      {L"A9332C12-60A0-4032-8FDF-AFEC4B4B8002", RPC_S_OK},
      {L"{a9332c12-60a0-4032-8fdf-afec4b4b8002}", RPC_S_INVALID_STRING_UUID},
      {L"a9332c1260a040328fdfafec4b4b8002", RPC_S_INVALID_STRING_UUID},
      {L"a9332c12-60a0-4032-8fdf-afec4b4b800g", RPC_S_INVALID_STRING_UUID},
      {L"a9332c12-60a0-4032-8fdf_afec4b4b8002", RPC_S_INVALID_STRING_UUID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(c.text));
    UUID parsed{};
    EXPECT_EQ(UuidFromStringW(const_cast<wchar_t*>(c.text), &parsed), c.status);
    if (c.status == RPC_S_OK) {
      EXPECT_EQ(std::memcmp(&parsed, &id, sizeof id), 0);
    }
  }
  // Starts with a 1 in the first field, so the check shows that an empty text really writes the
  // nil UUID.
  UUID nil{1, 0, 0, {}};
  wchar_t empty[] = L"";
  EXPECT_EQ(UuidFromStringW(empty, &nil), RPC_S_OK);
  EXPECT_TRUE(UuidIsNil(nil));
  EXPECT_EQ(UuidFromStringW(nullptr, &nil), RPC_S_OK);
  EXPECT_TRUE(UuidIsNil(nil));
}

TEST(LocalRpcUuid, RandomVersion4) {
  UUID first{}, second{};
  ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
  ASSERT_EQ(UuidCreate(&second), RPC_S_OK);
  // The version is in the top four bits of Data3. The variant is in the top two bits of Data4[0],
  // which must be 10: the mask 0xC0 leaves 0x80 for bytes 80 to bf.
  EXPECT_EQ(first.Data3 >> 12, 4);
  EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);
  EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
}

TEST(LocalRpcStrings, LongEndpointNamesAreHashed) {
  test::env_scope env("QEL_RPC_DIR", "/r");
  EXPECT_EQ(LocalRpcEndpointPath(L"short:1"), "/r/short:1");
  const std::wstring long_name(100, L'x');
  const std::string path = LocalRpcEndpointPath(long_name);
  // That is 3 for "/r/", 40 for the start of the name, 1 for the ~ and 16 for the hash, 60
  // characters in all.
  ASSERT_EQ(path.size(), 3 + 40 + 1 + 16u) << path;
  EXPECT_EQ(path.substr(0, 44), "/r/" + std::string(40, 'x') + "~");
  // Both names begin with the same 40 letters, so only the last 16 characters can differ.
  EXPECT_NE(LocalRpcEndpointPath(long_name + L"y"), path) << "the hash tells long names apart";
  // An unusable name gives an empty path, which callers have to check for.
  EXPECT_EQ(LocalRpcEndpointPath(L"a/b"), "");
}

class LocalRpc : public RpcFixture {
 protected:
  // Sends the two bytes "ab" to procedure 7. The tests without a working server use it too, as
  // they fail before the procedure number matters.
  RPC_STATUS RawCall(RPC_BINDING_HANDLE binding, ULONG* result) {
    return RpcCallLocalProcedure(binding, kRawInterfaceId, 7, "ab", 2, result);
  }
};

TEST_F(LocalRpc, NoServerAndNoLinks) {
  std::filesystem::create_directories(folder_);
  RPC_BINDING_HANDLE binding = Bind(L"ep");
  ULONG result = 0;
  EXPECT_EQ(RawCall(binding, &result), RPC_S_SERVER_UNAVAILABLE) << "no socket";
  test::write_file(folder_ + "/ep", "x");
  EXPECT_EQ(RawCall(binding, &result), RPC_S_SERVER_UNAVAILABLE) << "a regular file";
  std::filesystem::remove(folder_ + "/ep");
  // A link to a live server elsewhere is not the endpoint.
  const std::string elsewhere = test::sandbox_path("elsewhere.sock");
  // A live listener stands behind the link, so a client that followed it would really connect.
  const int listener = Listen(elsewhere);
  ASSERT_GE(listener, 0);
  std::filesystem::create_symlink(elsewhere, folder_ + "/ep");
  EXPECT_EQ(RawCall(binding, &result), RPC_S_SERVER_UNAVAILABLE) << "a link";
  // A waiting connection makes a listening socket readable, so a result of 0 from a poll that does
  // not wait shows that none came.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "nothing reached the server behind the link";
  ::close(listener);
  std::filesystem::remove(folder_ + "/ep");
  // The link had to be removed first, since bind refuses a path that exists. Closing the socket
  // leaves its file behind, so the client finds a socket with nobody listening.
  const int closed = Listen(LocalRpcEndpointPath(L"ep"));
  ::close(closed);
  EXPECT_EQ(RawCall(binding, &result), RPC_S_SERVER_UNAVAILABLE) << "nobody listening";
  std::vector<rpc_arg> args(6);
  // The call with typed arguments must report a missing server just like the raw one.
  EXPECT_EQ(Call(binding, testing::kEcho, args), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(LocalRpc, ServerOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  std::filesystem::create_directories(folder_);
  // Bound before the fork, so the path exists and the child inherits the descriptor; the child has
  // only to change its identity and listen.
  const int fd = BoundSocket(LocalRpcEndpointPath(L"ep"));
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child gives up its group before its user, because without root it may no longer change the
  // group.
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process. The peer's identity is
    // the one it has when it starts listening.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    // The byte tells the parent how listen went. The parent blocks on it, so the client connects
    // only once the socket listens under the other user.
    const char byte = ::listen(fd, 4) == 0 ? 1 : 0;
    [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
    const int connection = ::accept(fd, nullptr, nullptr);
    char buffer[64];
    // Zero bytes means the client closed without sending. Data, a read error or a failed accept
    // all end with status 2.
    const ssize_t got = connection >= 0 ? ::read(connection, buffer, sizeof buffer) : -1;
    ::_exit(got == 0 ? 0 : 2);  // the client hung up without sending anything
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  RPC_BINDING_HANDLE binding = Bind(L"ep");
  ULONG result = 0;
  // The refusal alone does not show that nothing was sent; the child's exit status, collected
  // next, does.
  EXPECT_EQ(RawCall(binding, &result), RPC_S_ACCESS_DENIED);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the untrusted server got no request";
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(fd);
}

// A server of encoded arguments: the routine gets the bytes as they were sent.
// Written by the serving thread: the socket orders it before the answer, which a race
// detector cannot see, so a lock does.
std::mutex g_raw_lock;
std::string g_raw_arguments;
// Keeps the bytes of its single raw parameter for the test and answers with a fixed pattern the
// caller must get back unchanged.
void RawRoutine(rpc_server_call& call) {
  std::lock_guard guard(g_raw_lock);
  g_raw_arguments = call.args[0].bytes;
  call.result = 0x11223344;
}
const rpc_param kRawParams[] = {{rpc_param_kind::in_raw}};
// The index is the procedure number: 0 to 5 are empty, 6 describes its parameter but has no
// routine, and 7 is the one that works.
const rpc_procedure kRawProcedures[8] = {{}, {}, {}, {}, {}, {}, {kRawParams, 1, nullptr}, {kRawParams, 1, RawRoutine}};
const rpc_interface kRawInterface{kRawInterfaceId, kRawProcedures, 8};

using LocalRpcConcurrency = LocalRpc;

TEST_F(LocalRpcConcurrency, RawCallCarriesTheArgumentsAndTheAnswer) {
  ASSERT_EQ(RpcServerRegisterIf(&kRawInterface, nullptr, nullptr), RPC_S_OK);
  Serve(L"raw");
  RPC_BINDING_HANDLE binding = Bind(L"raw");
  ULONG result = 0;
  EXPECT_EQ(RawCall(binding, &result), RPC_S_OK);
  EXPECT_EQ(result, 0x11223344u);
  {
    std::lock_guard guard(g_raw_lock);
    EXPECT_EQ(g_raw_arguments, "ab");
  }
  // Number 6 lies inside the table, but its routine is null, so it is answered like a number
  // beyond the end.
  EXPECT_EQ(RpcCallLocalProcedure(binding, kRawInterfaceId, 6, "ab", 2, &result), RPC_S_PROCNUM_OUT_OF_RANGE)
      << "no routine";
  RPC_SYNTAX_IDENTIFIER newer = kRawInterfaceId;
  // The server offers 2.1. A client that asks for 2.2 may need more than that, so the interface
  // counts as unknown.
  newer.SyntaxVersion.MinorVersion = 2;
  EXPECT_EQ(RpcCallLocalProcedure(binding, newer, 7, "ab", 2, &result), RPC_S_UNKNOWN_IF) << "a newer minor version";
  EXPECT_EQ(RpcServerUnregisterIfEx(&kRawInterface, nullptr, 1), RPC_S_OK);
  // The server still listens after the interface is gone, so the status is an unknown interface
  // and not an unavailable server.
  EXPECT_EQ(RawCall(binding, &result), RPC_S_UNKNOWN_IF);
}

TEST_F(LocalRpcConcurrency, SilentServerEndsTheCallAtItsLimit) {
  std::filesystem::create_directories(folder_);
  const int listener = Listen(LocalRpcEndpointPath(L"ep"));
  ASSERT_GE(listener, 0);
  RPC_BINDING_HANDLE binding = Bind(L"ep", 200);
  // An unknown option is refused, and the limit of 200 ms set by Bind stays in force.
  EXPECT_EQ(RpcBindingSetOption(binding, 99, 200), RPC_S_INVALID_ARG);
  ULONG result = 0;
  // A synchronous call that reaches its limit ends with RPC_S_CALL_CANCELLED, whereas an
  // asynchronous one gives RPC_S_CALL_TIMED_OUT.
  EXPECT_EQ(RawCall(binding, &result), RPC_S_CALL_CANCELLED) << "accepted by the backlog, never answered";
  ::close(listener);
}

}  // namespace
}  // namespace qel::platform::rpc
