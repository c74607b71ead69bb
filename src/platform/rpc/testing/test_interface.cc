/*
 * Serves a small RPC interface whose procedures echo arguments, make and free contexts, report the
 * caller's identity and block on demand. Handlers and test threads meet in one server_record,
 * guarded by its lock, whose condition variable is notified when a rundown or the gate changes it.
 * A test resets the record, serves an endpoint, waits for the counts it expects and opens the gate
 * to release blocked calls. child_process runs the same executable again as a second process,
 * handing it a role through the environment and reading its report lines from a pipe.
 */
#include "platform/rpc/testing/test_interface.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/unicode.h"

namespace qel::platform::rpc::testing {
namespace {

using kind = rpc_param_kind;

// Counts by the value the context held, so that value must be read before the delete. Ownership of
// the long ends here, or in Disconnect.
void rundown(void* context) {
  auto& r = record();
  std::lock_guard guard(r.lock);
  ++r.rundowns[*static_cast<long*>(context)];
  r.changed.notify_all();
  delete static_cast<long*>(context);
}

void Echo(rpc_server_call& call) {
  call.args[3].bytes = call.args[0].bytes;
  call.args[4].bytes = call.args[1].bytes;
  call.args[5].number = static_cast<LONG>(call.args[1].bytes.size());
  call.result = call.args[2].number;
}

// Zero yields a null context, which lets a test ask for a call that succeeds without making one.
void Connect(rpc_server_call& call) {
  call.args[1].context = call.args[0].number == 0 ? nullptr : new long(call.args[0].number);
}

void Disconnect(rpc_server_call& call) {
  auto* value = static_cast<long*>(call.args[0].context);
  {
    auto& r = record();
    std::lock_guard guard(r.lock);
    r.disconnected.push_back(*value);
  }
  delete value;
  // The long is gone, so the inout argument must not carry its old address back.
  call.args[0].context = nullptr;
}

void UseContext(rpc_server_call& call) { call.result = static_cast<LONG>(*static_cast<long*>(call.args[0].context)); }

// The result is the caller's pid. The argument returns its uid, -1 when impersonation or a token
// query fails, or -2 when the two ways of asking for the SID disagree.
void Who(rpc_server_call& call) {
  ULONG pid = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK) throw rpc_exception(RPC_S_CALL_FAILED);
  call.result = static_cast<LONG>(pid);
  call.args[0].number = -1;
  if (RpcImpersonateClient(call.binding) != RPC_S_OK) return;
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    SID asked{};
    // The caller's SID without a token names the same account (-2 when not).
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        RpcBindingInqCallerSid(call.binding, &asked) == RPC_S_OK) {
      // The SID lies inside buffer, so it is usable only within this block. For S-1-22-1-1000 the
      // sub-authorities are 1 and 1000, and the second gives uid 1000.
      SID* sid = static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
      // S-1-5-18 is root, S-1-22-1-<uid> any other account.
      call.args[0].number = !EqualSid(sid, &asked)        ? -2
                            : sid->SubAuthorityCount == 1 ? 0
                                                          : static_cast<LONG>(sid->SubAuthority[1]);
    }
    CloseHandle(token);
  }
  // Reached whether or not the token opened, since the serving thread would otherwise go on under
  // the caller's identity.
  RpcRevertToSelf();
}

// Waits until the gate opens for all or for `value`.
void wait_at_gate(long value) {
  auto& r = record();
  std::unique_lock guard(r.lock);
  // Counts arrivals since the last reset and does not fall when a call leaves. It is raised before
  // the wait so that wait_for_gated can see a call that is still blocked.
  ++r.gated_waiting;
  r.changed.notify_all();
  r.changed.wait(guard, [&] { return r.gate_open || r.opened_for.count(value) != 0; });
  ++r.gated_done;
  r.changed.notify_all();
}

void Gated(rpc_server_call& call) {
  wait_at_gate(call.args[0].number);
  call.result = call.args[0].number;
}

void GatedUse(rpc_server_call& call) {
  // Copied before blocking, so the context is not touched again after the gate opens.
  const long value = *static_cast<long*>(call.args[0].context);
  wait_at_gate(value);
  call.result = static_cast<LONG>(value);
}

void ConnectBeside(rpc_server_call& call) {
  call.args[2].context = call.args[1].number == 0 ? nullptr : new long(call.args[1].number);
}

void Describe(rpc_server_call& call) {
  RPC_WSTR text = nullptr;
  if (RpcBindingToStringBindingW(call.binding, &text) != RPC_S_OK) throw rpc_exception(RPC_S_INVALID_BINDING);
  call.args[0].bytes = unicode::wide_to_utf8(text);
  RpcStringFreeW(&text);
}

// Holds its serving thread until the caller's process has gone (a pidfd becomes readable then).
void Hold(rpc_server_call& call) {
  // Set first, so the early returns below still answer with the caller's number.
  call.result = call.args[0].number;
  ULONG pid = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK) return;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (process < 0) return;
  pollfd entry{process, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(process);
}

void UseOther(rpc_server_call& call) { call.result = static_cast<LONG>(*static_cast<long*>(call.args[0].context)); }

// The position in a list is the index a handler uses in call.args. The 2 and 5 of the byte entries
// point at the long holding their size: Echo of 3 bytes sets args[5] to 3.
const rpc_param kEchoParams[] = {{kind::in_narrow},  {kind::in_bytes, 2},  {kind::in_long},
                                 {kind::out_narrow}, {kind::out_bytes, 5}, {kind::inout_long}};
const rpc_param kConnectParams[] = {{kind::in_long}, {kind::out_context, 0, &kContextA}};
const rpc_param kDisconnectParams[] = {{kind::inout_context, 0, &kContextA}};
const rpc_param kUseParams[] = {{kind::in_context, 0, &kContextA}};
const rpc_param kWhoParams[] = {{kind::inout_long}};
const rpc_param kGatedParams[] = {{kind::in_long}};
const rpc_param kConnectOtherParams[] = {{kind::in_long}, {kind::out_context, 0, &kContextB}};
const rpc_param kUseOtherParams[] = {{kind::in_context, 0, &kContextB}};
const rpc_param kDescribeParams[] = {{kind::out_narrow}};
const rpc_param kConnectBesideParams[] = {
    {kind::in_context, 0, &kContextA}, {kind::in_long}, {kind::out_context, 0, &kContextB}};

// The number in a row is the length of its parameter list and must change with it. Connect appears
// twice, once for each context type.
const rpc_procedure kProcedures[] = {
    {kEchoParams, 6, Echo},
    {kConnectParams, 2, Connect},
    {kDisconnectParams, 1, Disconnect},
    {kUseParams, 1, UseContext},
    {kWhoParams, 1, Who},
    {kGatedParams, 1, Gated},
    {kConnectOtherParams, 2, Connect},
    {kUseOtherParams, 1, UseOther},
    {kDescribeParams, 1, Describe},
    {kUseParams, 1, GatedUse},
    {kConnectBesideParams, 3, ConnectBeside},
    {kGatedParams, 1, Hold},
};

}  // namespace

// Both types share one rundown, so equal values of either type add to the same count.
const rpc_context_type kContextA{"A", rundown};
const rpc_context_type kContextB{"B", rundown};
const rpc_interface kTestInterface{
    {{0x5a1e0001, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07}}, {1, 0}}, kProcedures, 12};

// Made on first use and never freed, so serving threads still running at process exit can use it.
server_record& record() {
  static auto* made = new server_record;
  return *made;
}

// Closes the gate again without waking waiters. Calls of an earlier test must have left the gate
// first, or they would go on waiting.
void reset_record() {
  auto& r = record();
  std::lock_guard guard(r.lock);
  r.rundowns.clear();
  r.disconnected.clear();
  r.gated_waiting = 0;
  r.gate_open = false;
  r.opened_for.clear();
  r.gated_done = 0;
}

void open_gate() {
  auto& r = record();
  std::lock_guard guard(r.lock);
  r.gate_open = true;
  r.changed.notify_all();
}

// The value stays admitted until the next reset, for later calls too.
void open_gate_for(long value) {
  auto& r = record();
  std::lock_guard guard(r.lock);
  r.opened_for.insert(value);
  r.changed.notify_all();
}

bool wait_for_gated(unsigned count) {
  auto& r = record();
  std::unique_lock guard(r.lock);
  return r.changed.wait_for(guard, std::chrono::seconds(10), [&] { return r.gated_waiting >= count; });
}

// Sums over the values: one run down twice and another once make 3. False after ten seconds
// without reaching the count.
bool wait_for_rundowns(std::size_t count) {
  auto& r = record();
  std::unique_lock guard(r.lock);
  return r.changed.wait_for(guard, std::chrono::seconds(10), [&] {
    std::size_t seen = 0;
    for (const auto& [value, times] : r.rundowns) seen += static_cast<std::size_t>(times);
    return seen >= count;
  });
}

RPC_STATUS serve(const std::wstring& endpoint) {
  // Registration happens once per process, and its outcome, even a failure, is kept for later
  // calls.
  static const RPC_STATUS registered = RpcServerRegisterIf(&kTestInterface, nullptr, nullptr);
  if (registered != RPC_S_OK) return registered;
  std::wstring protseq = L"ncalrpc", name = endpoint;
  return RpcServerUseProtseqEpW(protseq.data(), RPC_C_PROTSEQ_MAX_REQS_DEFAULT, name.data(), nullptr);
}

child_process::child_process(const std::string& role, const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  // Everything the child needs is made before fork: only async-signal-safe calls follow.
  std::vector<std::string> texts = {"/proc/self/exe"};
  std::vector<char*> argv;
  for (const auto& text : texts) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  // Inherited entries with the test prefix are dropped, so a child that starts its own child does
  // not pass on its old role.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "QEL_RPC_TEST_", 13) != 0) environment.emplace_back(*entry);
  environment.push_back("QEL_RPC_TEST_ROLE=" + role);
  std::string joined;
  for (const auto& argument : arguments) joined += argument + "\n";
  environment.push_back("QEL_RPC_TEST_ARGS=" + joined);
  // Pointers are taken only after the last push_back, because growth of the vector could move the
  // strings.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_ends[1], 3);  // dup2 clears close-on-exec
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  // The parent's write end is closed by now; while it stayed open, read_line would never see the
  // end of the pipe.
  reports_ = pipe_ends[0];
}

child_process::~child_process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (reports_ >= 0) ::close(reports_);
}

// One read may bring several lines, and the rest stays buffered. An empty string means a blank
// line, the end of the pipe or a failed read.
std::string child_process::read_line() {
  for (;;) {
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    char chunk[256];
    const ssize_t got = ::read(reports_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Skips a reaped child, whose pid may already belong to another process. The child still has to be
// collected by wait.
void child_process::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// Exit code 3 gives 3, and death by SIGKILL, signal 9, gives 137. Repeated calls return the stored
// status.
int child_process::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace qel::platform::rpc::testing
