/*
 * Exercises the local RPC server through its client calls, with the server in this process, with
 * servers and callers in child processes, and with raw sockets that send hand-built frames. Most
 * tests open an endpoint, bind to it and check both the status and what came back. A child's first
 * output line doubles as a signal that it has opened its endpoint or finished its call, so it is
 * read before anything relies on that. Serving threads, the environment and the object types
 * belong to the whole process, so a test that changes them can affect what runs later.
 */
#include "platform/rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "platform/processthreadsapi.h"
#include "platform/rpc/testing/observe.h"
#include "platform/rpc/testing/raw_client.h"
#include "platform/rpc/testing/rpc_fixture.h"
#include "platform/unicode.h"
#include "platform/winnt.h"
#include "sandbox.h"

namespace qel::platform::rpc {
namespace {

using testing::child_process;
using testing::le32;
using testing::le64;
using testing::raw_client;
using testing::RpcFixture;

// Fills every slot of a manager table. It leaves the arguments alone and returns 77, which echo
// would not return for the empty data used with it (echo returns the data's size, 0), so the
// result alone tells which table served the call.
void ManagerRoutine(rpc_server_call& call) { call.result = 77; }

// Wraps the fixture's Call for the echo procedure, so that a test passes plain strings instead of
// building the argument list.
class RpcServerConcurrency : public RpcFixture {
 protected:
  // Arguments 0 to 2 go in (text, data, the data's size), 3 and 4 come back as their copies, and 5
  // is a long sent as 0 that returns the size. The count has to equal the data's length, or the
  // call is refused before it is sent. `outs` is filled whatever the status is, so check the
  // status before reading it.
  RPC_STATUS Echo(RPC_BINDING_HANDLE binding, const std::string& text, const std::string& data, LONG* result,
                  std::vector<rpc_arg>* outs = nullptr) {
    std::vector<rpc_arg> args(6);
    args[0].bytes = text;
    args[1].bytes = data;
    args[2].number = static_cast<LONG>(data.size());
    const RPC_STATUS status = Call(binding, testing::kEcho, args, result);
    if (outs != nullptr) *outs = args;
    return status;
  }
};

TEST_F(RpcServerConcurrency, EchoCarriesEveryParameterKind) {
  Serve(L"echo");
  RPC_BINDING_HANDLE binding = Bind(L"echo");
  // The three bytes of the second case are built with an explicit length, because a string made
  // from the bare literal would stop at its leading zero byte and be empty. The text holds a
  // two-byte UTF-8 character, so bytes and characters differ in number.
  const struct {
    const char* name;
    std::string text;
    std::string data;
  } cases[] = {{"empty", "", ""},
               {"text and bytes", "h\xc3\xa9llo", std::string("\0\1\xff", 3)},
               {"a megabyte", "x", std::string(1 << 20, 'b')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<rpc_arg> outs;
    LONG result = 0;
    ASSERT_EQ(Echo(binding, c.text, c.data, &result, &outs), RPC_S_OK);
    EXPECT_EQ(result, static_cast<LONG>(c.data.size()));
    EXPECT_EQ(outs[3].bytes, c.text);
    EXPECT_FALSE(outs[3].null);
    EXPECT_EQ(outs[4].bytes, c.data);
    EXPECT_EQ(outs[5].number, static_cast<LONG>(c.data.size()));
  }
  std::vector<rpc_arg> args(6);
  args[1].bytes = "abc";
  args[2].number = 2;  // says 2, holds 3: refused before anything is sent
  EXPECT_EQ(Call(binding, testing::kEcho, args), RPC_X_BAD_STUB_DATA);
  std::vector<rpc_arg> too_few(2);
  EXPECT_EQ(Call(binding, testing::kEcho, too_few), RPC_S_INVALID_ARG);
  // The same short argument list is passed as before, yet the status concerns the procedure
  // number: with no procedure 99 there is no parameter list to compare it with.
  EXPECT_EQ(Call(binding, 99, too_few), RPC_S_PROCNUM_OUT_OF_RANGE);
}

// A caller that keeps its arguments from one call to the next gets each reply's bytes in the
// memory its out strings hold already, and its in strings are left as they were (not copied).
TEST_F(RpcServerConcurrency, RepliesGoIntoTheMemoryTheCallersArgumentsHold) {
  Serve(L"reuse");
  RPC_BINDING_HANDLE binding = Bind(L"reuse");
  std::vector<rpc_arg> args(6);
  args[1].bytes.assign(200 * 1024, 'r');
  args[2].number = static_cast<LONG>(args[1].bytes.size());
  ASSERT_EQ(Call(binding, testing::kEcho, args), RPC_S_OK);
  ASSERT_EQ(args[4].bytes, args[1].bytes);
  // The addresses are taken after the first call, since that call is the one that has to allocate
  // the out string.
  const char* const in = args[1].bytes.data();
  const char* const out = args[4].bytes.data();
  // Each size is below the 200 KiB of the first call, so both strings already have the capacity
  // and neither needs to move. The 0 in the middle checks that an empty reply does not give the
  // memory up before the 180 KiB one arrives.
  for (const std::size_t size : {150 * 1024, 0, 180 * 1024}) {
    SCOPED_TRACE(size);
    // A different letter from the first call's, so bytes left over from an earlier reply would not
    // pass for the new ones.
    args[1].bytes.assign(size, 's');
    args[2].number = static_cast<LONG>(size);
    ASSERT_EQ(Call(binding, testing::kEcho, args), RPC_S_OK);
    EXPECT_EQ(args[4].bytes, args[1].bytes);
    EXPECT_EQ(args[4].bytes.data(), out);
    EXPECT_EQ(args[1].bytes.data(), in);
  }
}

TEST_F(RpcServerConcurrency, ALiveDuplicateGives1740AndAStaleSocketIsReclaimed) {
  child_process other("serve", {"dup"});
  // Waiting for this line ensures that the child owns the name before this process asks for it.
  ASSERT_EQ(other.read_line(), "status 0");
  std::wstring protseq = L"ncalrpc", name = L"dup";
  EXPECT_EQ(RpcServerUseProtseqEpW(protseq.data(), 10, name.data(), nullptr), RPC_S_DUPLICATE_ENDPOINT)
      << "served by another process";
  other.kill();
  // Once the child has been waited for, its listening socket is closed and only the file remains.
  // Without the wait, the next attempt could still find a live listener.
  other.wait();
  struct stat info {};
  ASSERT_EQ(::lstat(LocalRpcEndpointPath(L"dup").c_str(), &info), 0) << "the killed server left its socket";
  Serve(L"dup");  // stale: nobody listens, so it is replaced
  EXPECT_EQ(RpcServerUseProtseqEpW(protseq.data(), 10, name.data(), nullptr), RPC_S_DUPLICATE_ENDPOINT)
      << "served by this process";
  // The reverse of the first step: this process now holds the name and the child is turned away,
  // with 1740, the number of RPC_S_DUPLICATE_ENDPOINT. The echo that follows shows that the failed
  // attempt did not take over or remove the socket.
  child_process late("serve", {"dup"});
  EXPECT_EQ(late.read_line(), "status 1740");
  LONG result = 0;
  EXPECT_EQ(Echo(Bind(L"dup"), "still", "ours", &result), RPC_S_OK);
  wchar_t tcp[] = L"ncacn_ip_tcp";
  EXPECT_EQ(RpcServerUseProtseqEpW(tcp, 10, name.data(), nullptr), RPC_S_PROTSEQ_NOT_SUPPORTED);
  wchar_t bad[] = L"a/b";
  EXPECT_EQ(RpcServerUseProtseqEpW(protseq.data(), 10, bad, nullptr), RPC_S_INVALID_ENDPOINT_FORMAT);
}

TEST_F(RpcServerConcurrency, SocketAndModeShowInSsAndStatAndNoTcpPort) {
  const struct {
    const char* allowed;  // QEL_RPC_ALLOWED_UIDS
    const char* mode;
  } cases[] = {{nullptr, "140600"}, {"0,65533", "140666"}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    env_.set("QEL_RPC_ALLOWED_UIDS", c.allowed ? std::optional<std::string>(c.allowed) : std::nullopt);
    // Each case needs a name of its own (shown0, shown1): the first endpoint is still open when
    // the second starts, and a name in use is refused as a duplicate.
    const std::wstring endpoint = L"shown" + std::to_wstring(index++);
    Serve(endpoint);
    const std::string path = LocalRpcEndpointPath(endpoint);
    int status = 0;
    // %f prints the raw mode in hexadecimal: octal 140600 is c180 and 140666 is c1b6, so the first
    // two digits are c1 for both.
    EXPECT_EQ(test::run_command("stat -c %f:%a " + path, &status).substr(0, 2), "c1") << "a socket";
    // Skipping three characters drops the file type, so "140600" leaves the "600" that %a prints.
    // On Linux, connecting to a Unix socket needs write permission on its file, so letting in
    // other accounts takes 666, and the listener then decides by the peer's uid.
    EXPECT_EQ(test::run_command("stat -c '%a %F' " + path, &status), std::string(c.mode + 3) + " socket\n");
    const std::string listening = test::run_command("ss -xlH src " + path, &status);
    EXPECT_NE(listening.find(path), std::string::npos) << listening;
    // Its backlog (ss's Send-Q of a listener) is the system's, not the endpoint's count of calls
    // (10 here): peers connecting and closing in a loop cannot fill it with a few connections.
    std::istringstream columns(listening);
    std::string type, state, queued, backlog;
    columns >> type >> state >> queued >> backlog;
    // The kernel cuts a listener's backlog down to the somaxconn setting, so the expected value is
    // the smaller of that and the constant. For example, a setting of 128 gives 128 even when the
    // constant is 4096.
    EXPECT_EQ(backlog, std::to_string(std::min(SOMAXCONN, std::stoi(test::run_command(
                                                              "cat /proc/sys/net/core/somaxconn", nullptr)))))
        << listening;
  }
  EXPECT_EQ(test::run_command("stat -c %a " + folder_, nullptr), "755\n");
  const std::string tcp = test::run_command("ss -tanpH", nullptr);
  // The comma is part of the search so that pid 12 does not match an entry for pid 123.
  EXPECT_EQ(tcp.find("pid=" + std::to_string(::getpid()) + ","), std::string::npos) << tcp;
}

TEST_F(RpcServerConcurrency, TheCallersPidAndImpersonatedUid) {
  Serve(L"who");
  child_process caller("call-who", {"who", "-"});
  // The parent knows the child's pid on its own, so this compares what the server reported for its
  // peer with an independent value.
  EXPECT_EQ(caller.read_line(), "ok " + std::to_string(caller.pid()) + " " + std::to_string(::geteuid()));
  EXPECT_EQ(caller.wait(), 0);
  std::vector<rpc_arg> args(1);
  LONG pid = 0;
  ASSERT_EQ(Call(Bind(L"who"), testing::kWho, args, &pid), RPC_S_OK);
  EXPECT_EQ(pid, static_cast<LONG>(::getpid()));
  HANDLE token = nullptr;
  // Impersonation belongs to the thread that runs the routine. This thread was only the client of
  // the call, so it has no thread token, and the queries with a null binding below find no call on
  // it either.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) << "only the serving thread";
  ULONG none = 0;
  EXPECT_EQ(I_RpcBindingInqLocalClientPID(nullptr, &none), RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
  SID sid{};
  EXPECT_EQ(RpcBindingInqCallerSid(nullptr, &sid), RPC_S_NO_CALL_ACTIVE);
}

// A client learns which process serves its binding before it sends anything, and its next
// call goes over the connection that answered.
TEST_F(RpcServerConcurrency, AClientBindingNamesItsServersPid) {
  child_process other("serve", {"theirs"});
  ASSERT_EQ(other.read_line(), "status 0");
  Serve(L"ours");
  ULONG pid = 0;
  const RPC_BINDING_HANDLE theirs = Bind(L"theirs");
  ASSERT_EQ(RpcBindingInqServerPID(theirs, &pid), RPC_S_OK);
  EXPECT_EQ(pid, static_cast<ULONG>(other.pid()));
  LONG result = 0;
  EXPECT_EQ(Echo(theirs, "a", "b", &result), RPC_S_OK) << "over the connection just opened";
  ASSERT_EQ(RpcBindingInqServerPID(Bind(L"ours"), &pid), RPC_S_OK);
  EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
  EXPECT_EQ(RpcBindingInqServerPID(Bind(L"nobody"), &pid), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RpcBindingInqServerPID(theirs, nullptr), RPC_S_INVALID_ARG);
  int not_a_binding = 0;
  EXPECT_EQ(RpcBindingInqServerPID(&not_a_binding, &pid), RPC_S_INVALID_BINDING);
  other.kill();
  other.wait();
  EXPECT_EQ(RpcBindingInqServerPID(theirs, &pid), RPC_S_SERVER_UNAVAILABLE) << "its connection ended, none anew";
}

TEST_F(RpcServerConcurrency, AnAccountOutsideTheListIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts needs root";
  // Other accounts need search permission on the directory to reach the socket at all. Without it
  // the refusal could come from the file system instead of from the server's check of the uid.
  std::filesystem::permissions(test::sandbox_path(""), std::filesystem::perms(0711));
  env_.set("QEL_RPC_ALLOWED_UIDS", "0,65533");
  Serve(L"guarded");
  // A star in the report stands for the caller's pid, which is known only once the child runs, so
  // that expectation is put together below. Both accounts can open the socket file; only 65533 is
  // in the list.
  const struct {
    const char* uid;
    std::string report;
  } cases[] = {{"65533", "ok * 65533"}, {"65534", "status 5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    child_process caller("call-who", {"guarded", c.uid});
    const std::string line = caller.read_line();
    if (c.report.find('*') == std::string::npos) {
      EXPECT_EQ(line, c.report);
    } else {
      EXPECT_EQ(line, "ok " + std::to_string(caller.pid()) + " " + c.uid) << "its pid and its uid";
    }
    EXPECT_EQ(caller.wait(), 0);
  }
}

TEST_F(RpcServerConcurrency, BrokenFramesEndTheirConnectionOthersAreStillServed) {
  Serve(L"frames");
  RPC_BINDING_HANDLE good = Bind(L"frames");
  LONG result = 0;
  ASSERT_EQ(Echo(good, "before", "", &result), RPC_S_OK);
  std::string oversized = raw_client::call(testing::kEcho, "");
  // The body length is a little-endian 32-bit field at offset 52 of the header. One more than the
  // maximum has to be refused from the header alone, as no body follows.
  oversized.replace(52, 4, le32(kMaxBodyBytes + 1));
  std::string lying_header = raw_client::call(testing::kEcho, std::string(10, 'x'));
  lying_header.replace(52, 4, le32(100));  // says 100, sends 10, then stops sending
  std::string bad_magic = raw_client::call(testing::kEcho, "");
  bad_magic[1] = 'X';
  std::string reply_from_client = raw_client::call(testing::kEcho, "");
  reply_from_client[5] = static_cast<char>(frame_type::reply);
  // With an empty string in front (a count of 1 and its zero byte), this completes a valid echo
  // body. The bad bodies below each differ from that in one respect.
  const std::string echo_tail = le32(0) + le32(0) + le32(0);  // data, count, inout long
  // Broken framing, or a frame of a type that clients do not send, ends the connection. A
  // well-framed call that cannot be served gets a fault, and the stream stays at a frame boundary
  // for the next call. In the string case the count claims 1000 bytes while 15 follow (3 of text,
  // 12 of tail); in the array case 2 bytes are sent but the count parameter says 3.
  const struct {
    const char* name;
    std::string bytes;
    long fault;  // -1: the connection ends without an answer
  } cases[] = {
      {"truncated header", raw_client::call(testing::kEcho, "").substr(0, 20), -1},
      {"oversized", oversized, -1},
      {"header lying about its length", lying_header, -1},
      {"not our magic", bad_magic, -1},
      {"a reply from the client", reply_from_client, -1},
      {"string count past the body", raw_client::call(testing::kEcho, le32(1000) + std::string("ab\0", 3) + echo_tail),
       RPC_X_BAD_STUB_DATA},
      {"array count unlike its size",
       raw_client::call(testing::kEcho, le32(1) + std::string(1, '\0') + le32(2) + "ab" + le32(3) + le32(0)),
       RPC_X_BAD_STUB_DATA},
      {"trailing bytes", raw_client::call(testing::kEcho, le32(1) + std::string(1, '\0') + echo_tail + "z"),
       RPC_X_BAD_STUB_DATA},
      {"unknown interface",
       [] {
         // The changed byte lies in the interface's identifier. The empty body would be bad data
         // for echo, so the expected status also shows that the interface is judged first.
         std::string call = raw_client::call(testing::kEcho, "");
         call[12] ^= 0x55;
         return call;
       }(),
       RPC_S_UNKNOWN_IF},
      {"no such procedure", raw_client::call(42, ""), RPC_S_PROCNUM_OUT_OF_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_client raw(L"frames");
    ASSERT_TRUE(raw.connected());
    raw.send(c.bytes);
    // A server cannot tell a cut-off frame from a slow one until the stream ends. Shutting down
    // only the sending side marks that end and still lets the test read an answer if one came.
    if (c.fault < 0) raw.end_sending();
    frame received;
    if (c.fault < 0) {
      EXPECT_EQ(raw.next(received), raw_client::outcome::closed);
    } else {
      ASSERT_EQ(raw.next(received), raw_client::outcome::frame);
      EXPECT_EQ(received.header.call_id, 1u);
      EXPECT_EQ(raw_client::fault_status(received), c.fault);
      // The connection goes on: a good call on it is answered.
      raw.send(raw_client::call(testing::kEcho, le32(1) + std::string(1, '\0') + echo_tail, 2));
      ASSERT_EQ(raw.next(received), raw_client::outcome::frame);
      EXPECT_EQ(received.header.type, frame_type::reply);
      EXPECT_EQ(received.header.call_id, 2u);
    }
    // This binding has been connected since before the first bad frame, so each round also checks
    // that the damage stays within the raw connection.
    EXPECT_EQ(Echo(good, "others", "still served", &result), RPC_S_OK);
  }
}

TEST_F(RpcServerConcurrency, AThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
  // A loaded machine makes the pool start threads for the calls that wait; those beyond the few
  // it keeps leave once idle, here soon rather than after the shipped 20 s.
  set_server_thread_idle_leave(std::chrono::milliseconds(100));
  Serve(L"churn");
  LONG result = 0;
  {
    RPC_BINDING_HANDLE warm = nullptr;
    std::wstring text = L"ncalrpc:[churn]";
    ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &warm), RPC_S_OK);
    ASSERT_EQ(Echo(warm, "warm", "", &result), RPC_S_OK);
    // The binding is freed so that its connection closes; the wait below needs the count of live
    // connections to reach 0.
    RpcBindingFree(&warm);
  }
  ASSERT_TRUE(testing::eventually([] { return live_server_connections() == 0; }));
  // The baseline is taken after a complete call, so what the server and client set up on first use
  // is already counted and does not look like a leak.
  const std::size_t descriptors = testing::entries_in("/proc/self/fd");
  const std::size_t threads = testing::entries_in("/proc/self/task");
  // Of the 1000 rounds, 100 make a full call, 300 send part of a header and drop the connection
  // (multiples of 3 that are not multiples of 10), and 600 connect and leave without a byte.
  for (int i = 0; i < 1000; ++i) {
    if (i % 10 == 0) {  // some with a call through a binding of their own
      RPC_BINDING_HANDLE binding = nullptr;
      std::wstring text = L"ncalrpc:[churn]";
      ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
      ASSERT_EQ(Echo(binding, "x", "y", &result), RPC_S_OK);
      RpcBindingFree(&binding);
      continue;
    }
    raw_client raw(L"churn");
    ASSERT_TRUE(raw.connected());
    if (i % 3 == 0) raw.send(raw_client::call(testing::kEcho, "").substr(0, 30));  // and dropped mid-frame
  }
  EXPECT_TRUE(testing::eventually([] { return live_server_connections() == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return testing::entries_in("/proc/self/fd") <= descriptors; }))
      << testing::entries_in("/proc/self/fd") << " descriptors, were " << descriptors;
  // Threads leave one at a time, each after its own idle wait, and only while more than two are
  // free: five free threads shrink to two. So the count is polled and compared as an upper bound,
  // not for equality.
  EXPECT_TRUE(testing::eventually([&] { return testing::entries_in("/proc/self/task") <= threads; }))
      << testing::entries_in("/proc/self/task") << " threads, were " << threads;
}

TEST_F(RpcServerConcurrency, ABindingOpensANewConnectionOnceItsServerClosedTheOld) {
  Serve(L"again");
  RPC_BINDING_HANDLE binding = Bind(L"again");
  LONG result = 0;
  ASSERT_EQ(Echo(binding, "first", "", &result), RPC_S_OK);
  Close(L"again");  // returns once the server ended the binding's connection
  Serve(L"again");
  // The binding still holds a connection whose far end has gone. The call succeeds only if the
  // client notices that and connects again to the new listener of the same name.
  EXPECT_EQ(Echo(binding, "second", "", &result), RPC_S_OK) << "not the ended connection";
}

TEST_F(RpcServerConcurrency, ClosingAnEndpointRemovesItsSocket) {
  Serve(L"closing");
  const std::string path = LocalRpcEndpointPath(L"closing");
  ASSERT_TRUE(std::filesystem::is_socket(path));
  Close(L"closing");
  EXPECT_FALSE(std::filesystem::exists(path));
  LONG result = 0;
  EXPECT_EQ(Echo(Bind(L"closing"), "", "", &result), RPC_S_SERVER_UNAVAILABLE);
  // The name is well formed but was never opened here; closing such an endpoint reports the same
  // status as a malformed name.
  std::wstring unknown = L"never";
  EXPECT_EQ(RpcServerCloseEndpointW(unknown.data()), RPC_S_INVALID_ENDPOINT_FORMAT);
}

TEST_F(RpcServerConcurrency, ServerBindingNamesTheEndpointAndObject) {
  Serve(L"named");
  RPC_BINDING_HANDLE binding = nullptr;
  std::wstring text = L"a9332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[named]";
  ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
  bindings_.push_back(binding);
  UUID object{}, type{};
  ASSERT_EQ(UuidFromStringW(const_cast<wchar_t*>(L"a9332c12-60a0-4032-8fdf-afec4b4b8002"), &object), RPC_S_OK);
  // A freshly created type has no registration, which is what makes the first call after the
  // mapping fail.
  ASSERT_EQ(UuidCreate(&type), RPC_S_OK);
  std::vector<rpc_arg> described(1);
  ASSERT_EQ(Call(binding, testing::kDescribe, described), RPC_S_OK);
  EXPECT_EQ(described[0].bytes, "a9332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[named]") << "as the caller addressed it";
  ASSERT_EQ(Call(Bind(L"named"), testing::kDescribe, described), RPC_S_OK);
  EXPECT_EQ(described[0].bytes, "ncalrpc:[named]");
  ASSERT_EQ(RpcObjectSetType(&object, &type), RPC_S_OK);
  LONG result = 0;
  EXPECT_EQ(Echo(binding, "", "", &result), RPC_S_UNKNOWN_MGR_TYPE) << "no registration for that manager type";
  // A registration refers to its table by a bare pointer without a length, so the table needs an
  // entry for each procedure a call may select.
  const rpc_routine manager[9] = {ManagerRoutine, ManagerRoutine, ManagerRoutine, ManagerRoutine, ManagerRoutine,
                                  ManagerRoutine, ManagerRoutine, ManagerRoutine, ManagerRoutine};
  ASSERT_EQ(RpcServerRegisterIf(&testing::kTestInterface, &type, const_cast<rpc_routine*>(manager)), RPC_S_OK);
  EXPECT_EQ(Echo(binding, "", "", &result), RPC_S_OK);
  EXPECT_EQ(result, 77) << "the manager of the object's type";
  EXPECT_EQ(Echo(Bind(L"named"), "", "", &result), RPC_S_OK);
  EXPECT_EQ(result, 0) << "no object: the interface's own routines";
  ASSERT_EQ(RpcServerUnregisterIfEx(&testing::kTestInterface, &type, 0), RPC_S_OK);
  // The mapping from object to type is separate from the registration and has to be undone as
  // well. Left in place, it would send the next call to a type without a manager, which fails with
  // RPC_S_UNKNOWN_MGR_TYPE as above.
  ASSERT_EQ(RpcObjectSetType(&object, nullptr), RPC_S_OK);
  EXPECT_EQ(Echo(binding, "", "", &result), RPC_S_OK) << "back to the nil type";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace qel::platform::rpc
