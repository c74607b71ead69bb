// A test interface of local RPC, its server routines and what they saw, and a second process
// for the tests: the test executable started again in a child role.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rpcndr.h"

namespace qel::platform::rpc::testing {

// Procedures of the test interface.
enum test_procedure : ULONG {
  kEcho = 0,            // in_narrow text, in_bytes data (count: 2), in_long count, out_narrow, out_bytes
                        // (count: 5), inout_long: the text and data back; result: count
  kConnect = 1,         // in_long value -> out_context A holding it (null for value 0)
  kDisconnect = 2,      // inout_context A -> null
  kUseContext = 3,      // in_context A; result: its value
  kWho = 4,             // result: the caller's pid; inout_long: the uid of the impersonated token (-2: the
                        // layer's caller SID names another)
  kGated = 5,           // in_long: waits until the gate opens (for all or for this value); result: the value
  kConnectOther = 6,    // in_long -> out_context B
  kUseOther = 7,        // in_context B; result: its value
  kDescribe = 8,        // out_narrow: the string binding of the call's server binding (UTF-8)
  kGatedUse = 9,        // in_context A: waits until the gate opens (for all or for its value); result: its value
  kConnectBeside = 10,  // in_context A, in_long value -> out_context B holding it (null for value 0)
  kHold = 11,           // in_long: waits until the calling process has ended; result: the value
};

extern const rpc_context_type kContextA;
extern const rpc_context_type kContextB;
extern const rpc_interface kTestInterface;

// What the routines saw; reset by each test.
struct server_record {
  std::mutex lock;
  std::condition_variable changed;
  std::map<long, int> rundowns;  // context value -> run-downs
  std::vector<long> disconnected;
  unsigned gated_waiting = 0;
  bool gate_open = false;
  std::set<long> opened_for;  // values whose calls may pass
  unsigned gated_done = 0;
};
server_record& record();
void reset_record();
void open_gate();
void open_gate_for(long value);
// Waits until `count` calls wait at the gate, or until `count` run-downs were seen.
bool wait_for_gated(unsigned count);
bool wait_for_rundowns(std::size_t count);

// Registers the test interface (once per process) and opens the endpoint.
RPC_STATUS serve(const std::wstring& endpoint);

// A child process: the test executable in a role, given QEL_RPC_TEST_ROLE and its arguments.
// It reports on a pipe: a line per report; `read_line` waits for the next one (empty: the child
// ended without one).
class child_process {
 public:
  child_process(const std::string& role, const std::vector<std::string>& arguments);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  std::string read_line();
  pid_t pid() const { return pid_; }
  void kill();
  // The exit status (128 + signal); waits.
  int wait();

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qel::platform::rpc::testing
