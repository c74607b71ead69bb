// Processes that have the RPC module but never initialize it: they serve the module's requests
// inside the process and open no socket, as the system calls of the process show (strace).
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/rpc/testing/module_fixture.h"
#include "sandbox.h"

namespace qel::event_routing::rpc {
namespace {

using testing::peer_process;

// The socket(2) and bind(2) calls of a trace; other lines (exits, signals) are left out.
std::vector<std::string> socket_calls(const std::string& trace) {
  std::ifstream in(trace);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);)
    if (line.find("socket(") != std::string::npos || line.find("bind(") != std::string::npos) calls.push_back(line);
  return calls;
}

// The tracer stops LeakSanitizer from working: leaks are not looked for under it.
const std::vector<std::string> kTracedEnvironment{"ASAN_OPTIONS=detect_leaks=0"};

std::vector<std::string> traced(const std::string& trace) {
  return {"strace", "-f", "-qq", "-e", "trace=socket,bind", "-o", trace};
}

TEST(RpcWithoutEndpoint, AProcessThatOnlyGetsTheModuleServesItsRequestsAndOpensNoSocket) {
  const std::string folder = qel::test::sandbox_path("rpc");
  const std::string trace = qel::test::sandbox_path("module.trace");
  {
    peer_process peer(folder, traced(trace), kTracedEnvironment);
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.ask("module"), "ok");
    const std::string handlers = peer.ask("handlers");
    EXPECT_NE(handlers.find(" event_routing.translate_bin_to_json|event_routing_rpc::Module"), std::string::npos)
        << handlers;
    EXPECT_EQ(peer.quit(), 0);
  }
  EXPECT_EQ(socket_calls(trace), std::vector<std::string>{});

  // The same trace of a process that opens an endpoint shows its socket and its bind.
  const std::string opened = qel::test::sandbox_path("opened.trace");
  {
    peer_process peer(folder, traced(opened), kTracedEnvironment);
    EXPECT_EQ(peer.ask("init opened 0 0"), "ok");
    EXPECT_EQ(peer.quit(), 0);
  }
  const std::vector<std::string> calls = socket_calls(opened);
  bool bound = false;
  for (const std::string& call : calls) bound = bound || call.find("bind(") != std::string::npos;
  EXPECT_TRUE(bound) << calls.size();
}

#ifdef QEL_BUGREPORT_BINARY
// The calls without the program's single-instance lock: a socket bound to a name of the abstract
// namespace under "qel-lock/" (never an RPC endpoint, which lives in the RPC folder), and the
// socket(2) call that made it.
std::vector<std::string> without_instance_lock(std::vector<std::string> calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& bind = calls[i];
    if (bind.find("bind(") == std::string::npos || bind.find("sun_path=@\"qel-lock/") == std::string::npos) continue;
    const std::size_t open = bind.find("bind(") + 5;
    const std::string fd = bind.substr(open, bind.find(',', open) - open);
    for (std::size_t j = i; j-- > 0;) {
      const std::string& made = calls[j];
      if (made.find("socket(AF_UNIX") != std::string::npos && made.size() > fd.size() + 3 &&
          made.compare(made.size() - fd.size() - 3, std::string::npos, " = " + fd) == 0) {
        calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(i));
        calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
        break;
      }
    }
  }
  return calls;
}

// A run of the program: the bridge is linked in and its slot filled, but nothing initializes it.
TEST(RpcWithoutEndpoint, ABugreportRunOpensNoSocket) {
  const std::string root = qel::test::sandbox_root();
  const std::string trace = qel::test::sandbox_path("bugreport.trace");
  qel::test::write_file(root + "/dumps/readme.txt", "not a dump");
  int status = -1;
  const std::string output = qel::test::run_command(
      "cd '" + root + "' && QEL_ROOT='" + root + "' QEL_RPC_DIR='" + root + "/rpc' ASAN_OPTIONS=detect_leaks=0 " +
          "timeout -k 5 120 strace -f -qq -e trace=socket,bind -o '" + trace + "' " + QEL_BUGREPORT_BINARY +
          " --logpath '" + root + "/logs' --path '" + root + "/dumps' --silent --send 'dumps|perftrace|submits' " +
          "--guid test-1 --fraction 1 2>&1",
      &status);
  EXPECT_EQ(status, 0) << output;
  std::ifstream log(root + "/logs/BugReport.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("BugReport is finished with: [0]."), std::string::npos) << text.str();
  const std::vector<std::string> calls = socket_calls(trace);
  EXPECT_EQ(without_instance_lock(calls), std::vector<std::string>{});
  // The lock itself is there: the filter took out exactly its socket and its bind.
  EXPECT_EQ(calls.size(), 2u);
}
#endif

}  // namespace
}  // namespace qel::event_routing::rpc
