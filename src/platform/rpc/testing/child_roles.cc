// The roles of the second process of the local RPC tests: the test executable started with
// QEL_RPC_TEST_ROLE runs its role before main and never reaches the tests. Reports are lines on
// descriptor 3.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rpc/testing/test_interface.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"

namespace qel::platform::rpc::testing {
namespace {

void report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(3, text.data(), text.size());
}

[[noreturn]] void stay() {
  for (;;) ::pause();
}

RPC_BINDING_HANDLE bind_to(const std::string& endpoint) {
  std::wstring text = L"ncalrpc:[" + std::wstring(endpoint.begin(), endpoint.end()) + L"]";
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingW(text.data(), &binding) != RPC_S_OK) return nullptr;
  return binding;
}

int run_role(const std::string& role, const std::vector<std::string>& args) {
  const std::wstring endpoint = args.empty() ? L"" : std::wstring(args[0].begin(), args[0].end());
  if (role == "serve" || role == "register") {
    const RPC_STATUS status = serve(endpoint);
    if (status != RPC_S_OK || role == "serve") {
      report("status " + std::to_string(status));
      if (status != RPC_S_OK) return 0;
      stay();
    }
    RPC_BINDING_HANDLE binding = bind_to(args[0]);
    RPC_BINDING_VECTOR vector{1, {binding}};
    report("status " + std::to_string(RpcEpRegisterW(&kTestInterface, &vector, nullptr, nullptr)));
    stay();
  }
  if (role == "call-who") {
    if (args.size() > 1 && args[1] != "-") {
      const uid_t uid = static_cast<uid_t>(std::stoul(args[1]));
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 90;
    }
    RPC_BINDING_HANDLE binding = bind_to(args[0]);
    std::vector<rpc_arg> call_args(1);
    try {
      const LONG pid = RpcCallProcedure(binding, &kTestInterface, kWho, call_args);
      report("ok " + std::to_string(pid) + " " + std::to_string(call_args[0].number));
    } catch (const rpc_exception& failure) {
      report("status " + std::to_string(failure.status()));
    }
    return 0;
  }
  if (role == "hold-context") {
    RPC_BINDING_HANDLE binding = bind_to(args[0]);
    std::vector<rpc_arg> call_args(2);
    call_args[0].number = std::stoi(args[1]);
    try {
      RpcCallProcedure(binding, &kTestInterface, kConnect, call_args);
      report("ready");
    } catch (const rpc_exception& failure) {
      report("status " + std::to_string(failure.status()));
    }
    stay();
  }
  return 99;
}

const int kRole = [] {
  const char* role = std::getenv("QEL_RPC_TEST_ROLE");
  if (role == nullptr) return 0;
  std::vector<std::string> args;
  std::istringstream lines(std::getenv("QEL_RPC_TEST_ARGS") ? std::getenv("QEL_RPC_TEST_ARGS") : "");
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ::_exit(run_role(role, args));
}();

}  // namespace
}  // namespace qel::platform::rpc::testing
