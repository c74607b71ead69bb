// The helper program's commands below the endpoint: call contexts opened and closed one interface
// at a time with calls over each, and a wire tap, an endpoint of stand-in interfaces that
// completes the handshake like a bridge and reports every Event, Request and Snowball that
// arrives with its routing parameters as the bytes that came over the wire.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/serving/serving.h"
#include "event_routing/rpc/testdata/rpc_peer.h"
#include "event_routing/rpc/wire/async_calls.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/wire_data.h"
#include "platform/rpcasync.h"
#include "platform/rpcdce.h"
#include "platform/thread_start.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "tasklib/tasks/task_container.h"

namespace rpc_peer {
namespace {

namespace rpc = event_routing::rpc;
namespace impl = event_routing::rpc::impl;

constexpr std::int64_t kCallLimit = 20'000'000;

// ---- call contexts of one interface each ----

// The contexts opened by "connect-raw", by interface letter; only the command thread uses them.
std::map<std::string, void*> raw_contexts_by_kind;

const std::map<std::string, impl::context_interface>& context_kinds() {
  static const std::map<std::string, impl::context_interface> kinds{
      {"a", impl::context_interface::a}, {"c", impl::context_interface::c}, {"e", impl::context_interface::e}};
  return kinds;
}

std::string text_of_payload(const rpc::payload& value) {
  serialization::holder_ptr holder;
  if (!rpc::DataFromWire(holder, value.type.c_str(), value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()),
                         true))
    return "-";
  return text_of(holder);
}

// connect-raw <connection name>: Connect over A, C and E under the current endpoint's name.
void connect_raw(std::istringstream& words) {
  std::string name;
  words >> name;
  const auto* endpoint = dynamic_cast<impl::RpcEndpoint*>(current.get());
  if (endpoint == nullptr) return say("no endpoint");
  const impl::binding_handle binding(impl::CreateBindingHandle(impl::FullDescrFromConnectionName(root::to_wide(name))));
  std::string outcome = "ok";
  for (const auto& [word, kind] : context_kinds()) {
    void* context = impl::Connect(kind, binding.get(), endpoint->GetFullDescr().connection_name, 0);
    if (context == nullptr) outcome = "null";
    raw_contexts_by_kind[word] = context;
  }
  say(outcome);
}

// disconnect-raw a|c|e: that interface's Disconnect of its context.
void disconnect_raw(std::istringstream& words) {
  std::string word;
  words >> word;
  const auto kind = context_kinds().find(word);
  const auto context = raw_contexts_by_kind.find(word);
  if (kind == context_kinds().end() || context == raw_contexts_by_kind.end()) return say("no context");
  say(impl::Disconnect(kind->second, &context->second) ? "ok" : "failed");
  raw_contexts_by_kind.erase(context);
}

// call-raw a|c|e <path> <text>: a request over A (A4) or E (E3), a snowball over C (C2);
// "status <result> <output text>".
void call_raw(std::istringstream& words) {
  std::string word, path, text;
  words >> word >> path >> text;
  const auto context = raw_contexts_by_kind.find(word);
  if (context == raw_contexts_by_kind.end()) return say("no context");
  const rpc::payload input = impl::PayloadOf(wide_data(text)->GetData());
  const std::vector<std::uint8_t> parameters = event_routing::GetModule()->RoutingParametersToBytes({});
  if (word == "a") {
    rpc::request_reply reply;
    const platform::LONG status = impl::SendRequest(context->second, path, input, parameters, reply);
    return say("status " + std::to_string(status) + " " + text_of_payload(reply.output));
  }
  if (word == "c") {
    rpc::snowball_reply reply;
    const platform::LONG status = impl::SendSnowball(context->second, path, input, {}, {}, parameters, reply);
    return say("status " + std::to_string(status) + " " + text_of_payload(reply.new_output));
  }
  const auto container = std::make_shared<tasklib::task_container>("rpc peer raw calls");
  const impl::RpcAsyncStateWithEvent call = impl::RpcAsyncStateWithEvent::Create();
  const auto reply = std::make_shared<rpc::request_reply>();
  const impl::started_call started =
      impl::CallSendRequest(call, context->second, path, input, parameters, reply, container, kCallLimit);
  const platform::DWORD status = impl::AwaitCall(call, started, kCallLimit);
  say("status " + std::to_string(static_cast<platform::LONG>(status)) + " " + text_of_payload(reply->output));
}

// ---- stand-in routines ----

void stand_in_disconnect(platform::rpc_server_call& call) { call.args[0].context = nullptr; }
void stand_in_other(platform::rpc_server_call& call) { call.result = 0; }

// ---- the wire tap ----

int tap_record = 0;

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
  }
  return text.empty() ? "-" : text;
}

// "event wire <kind> <path> <routing parameters in hex>".
void report_wire(const char* kind, const std::vector<platform::rpc_arg>& args, unsigned path, unsigned parameters) {
  say(std::string("event wire ") + kind + " " + args[path].bytes + " " + hex_of(args[parameters].bytes));
}

// Connect as a bridge answers it: ConfirmSecureContext called back on the client's binding with
// its cookie, then a context.
void tap_connect(platform::rpc_server_call& call) {
  const impl::binding_handle binding(impl::CreateBindingHandle(impl::FullDescrFromConnectionName(call.args[0].text)));
  impl::ConfirmSecureContext(binding.get(), call.args[1].number);
  call.args.back().context = &tap_record;
}
void tap_event(platform::rpc_server_call& call) {
  report_wire("event", call.args, rpc::params::event_path, rpc::params::event_parameters);
}
// Not handled, with well-formed empty outs.
void tap_request(platform::rpc_server_call& call) {
  report_wire("request", call.args, rpc::params::request_path, rpc::params::request_parameters);
  impl::SetOutEmpty(call.args, rpc::params::request_output_type);
  impl::SetOutEmpty(call.args, rpc::params::request_error_type);
  call.result = 1;
}
void tap_snowball(platform::rpc_server_call& call) {
  report_wire("snowball", call.args, rpc::params::snowball_path, rpc::params::snowball_parameters);
  impl::SetOutEmpty(call.args, rpc::params::snowball_new_output_type);
  impl::SetOutEmpty(call.args, rpc::params::snowball_new_error_type);
}

// A Disconnect that is never answered: its serving thread waits until the program ends.
void stalled_disconnect(platform::rpc_server_call&) {
  static std::mutex lock;
  static std::condition_variable never;
  std::unique_lock guard(lock);
  never.wait(guard, [] { return false; });
}

platform::rpc_routine tap_routine(const platform::rpc_interface* original, platform::ULONG procedure);

// The tap, but its Disconnects are never answered.
platform::rpc_routine stalling_tap_routine(const platform::rpc_interface* original, platform::ULONG procedure) {
  const platform::rpc_routine routine = tap_routine(original, procedure);
  return routine == &stand_in_disconnect ? &stalled_disconnect : routine;
}

platform::rpc_routine tap_routine(const platform::rpc_interface* original, platform::ULONG procedure) {
  namespace procs = rpc::procs;
  if (original == &rpc::kInterfaceA) {
    if (procedure == procs::a_connect) return &tap_connect;
    if (procedure == procs::a_disconnect) return &stand_in_disconnect;
    if (procedure == procs::a_event) return &tap_event;
    if (procedure == procs::a_request) return &tap_request;
  } else if (original == &rpc::kInterfaceC) {
    if (procedure == procs::c_connect) return &tap_connect;
    if (procedure == procs::c_disconnect) return &stand_in_disconnect;
    if (procedure == procs::c_snowball) return &tap_snowball;
  } else if (original == &rpc::kInterfaceE) {
    if (procedure == procs::e_connect) return &tap_connect;
    if (procedure == procs::e_disconnect) return &stand_in_disconnect;
    if (procedure == procs::e_event) return &tap_event;
    if (procedure == procs::e_request) return &tap_request;
    if (procedure == procs::e_snowball) return &tap_snowball;
  }
  return &stand_in_other;
}

// ---- the fake server: its Connect answers without the call-back ----

int fake_record = 0;
void fake_connect(platform::rpc_server_call& call) { call.args.back().context = &fake_record; }

platform::rpc_routine fake_routine(const platform::rpc_interface* original, platform::ULONG procedure) {
  if (original == &rpc::kInterfaceB || original == &rpc::kInterfaceD) return &stand_in_other;
  if (procedure == 0) return &fake_connect;
  const platform::ULONG disconnect =
      original == &rpc::kInterfaceA ? rpc::procs::a_disconnect : rpc::procs::c_disconnect;
  return procedure == disconnect ? &stand_in_disconnect : &stand_in_other;
}

// ---- stand-in interfaces A to E at an endpoint name ----

struct stand_in_interface {
  std::vector<platform::rpc_procedure> procedures;
  platform::rpc_interface definition{};
};
std::vector<std::unique_ptr<stand_in_interface>> stand_ins;

using routine_chooser = platform::rpc_routine (*)(const platform::rpc_interface* original, platform::ULONG procedure);

// Serves the five interfaces with the chosen routines at that endpoint name; "status <result>".
void serve_stand_ins(const std::wstring& name, routine_chooser routine_of) {
  for (const platform::rpc_interface* original : rpc::kInterfaces) {
    auto stand_in = std::make_unique<stand_in_interface>();
    stand_in->procedures.assign(original->procedures, original->procedures + original->procedure_count);
    for (platform::ULONG procedure = 0; procedure < stand_in->procedures.size(); ++procedure)
      stand_in->procedures[procedure].routine = routine_of(original, procedure);
    stand_in->definition = {original->id, stand_in->procedures.data(),
                            static_cast<unsigned>(stand_in->procedures.size())};
    platform::RpcServerRegisterIf2(&stand_in->definition, nullptr, nullptr, platform::RPC_IF_AUTOLISTEN, 10, ~0u,
                                   nullptr);
    stand_ins.push_back(std::move(stand_in));
  }
  std::wstring protseq = L"ncalrpc";
  std::wstring endpoint = name;
  say("status " + std::to_string(platform::RpcServerUseProtseqEpW(protseq.data(), 10, endpoint.data(), nullptr)));
}

// ---- the staller: an endpoint that takes every call and never answers ----

// Connections the stalling endpoint accepted, and those of them the other side has ended.
std::atomic<int> stalled_accepted{0};
std::atomic<int> stalled_ended{0};
// One call of the staller, and what it takes to send it again.
struct stalling_call {
  impl::RpcAsyncStateWithEvent call;
  std::size_t binding = 0;  // in stalling_bindings
  bool back = false;
  std::wstring name;
  std::int32_t cookie = 0;
  std::chrono::steady_clock::time_point sent;
  bool refused = false;  // answered at once: not sent again
};

// The staller's bindings and calls, and the calls answered and sent again; they live until the
// program ends. The lock guards them all (a renewing thread sends answered calls again).
std::mutex stalling_lock;
std::deque<stalling_call> stalling_calls;
std::vector<impl::RpcAsyncStateWithEvent> answered_calls;
std::deque<impl::binding_handle> stalling_bindings;

// A socket listening at the endpoint name, with nothing of the runtime behind it; -1 when it
// cannot be made.
int listen_at(const std::string& name) {
  const std::string path = platform::LocalRpcEndpointPath(root::to_wide(name));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Accepts at the socket and reads what arrives, never writing a byte, on a thread of its own.
bool stall_at(const std::string& name) {
  const int listener = listen_at(name);
  if (listener < 0) return false;
  platform::start_thread([listener] {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event entry{EPOLLIN, {.fd = listener}};
    ::epoll_ctl(set, EPOLL_CTL_ADD, listener, &entry);
    std::vector<char> sink(65536);
    for (epoll_event ready[64];;) {
      const int count = ::epoll_wait(set, ready, 64, -1);
      for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == listener) {
          const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (accepted < 0) continue;
          epoll_event read_entry{EPOLLIN, {.fd = accepted}};
          ::epoll_ctl(set, EPOLL_CTL_ADD, accepted, &read_entry);
          ++stalled_accepted;
        } else if (::read(fd, sink.data(), sink.size()) <= 0) {
          ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          ++stalled_ended;
        }
      }
    }
  }).detach();
  return true;
}

// Sends the call of the record (the one it held, answered, is kept); false when it could not be
// started. Under stalling_lock.
bool start_stalling_call(stalling_call& record) {
  if (record.call.state) answered_calls.push_back(std::move(record.call));
  record.call = impl::RpcAsyncStateWithEvent::Create();
  record.sent = std::chrono::steady_clock::now();
  platform::rpc_arg own;
  own.text = record.name;
  platform::rpc_arg cookie;
  cookie.number = record.cookie;
  *record.call.args =
      record.back ? std::vector<platform::rpc_arg>{own} : std::vector<platform::rpc_arg>{own, cookie, {}};
  return platform::RpcAsyncCallProcedure(record.call.state.get(), stalling_bindings[record.binding].get(),
                                         record.back ? &rpc::kInterfaceB : &rpc::kInterfaceA,
                                         record.back ? rpc::procs::b_connect_back : rpc::procs::a_connect,
                                         record.call.args.get()) == platform::RPC_S_OK;
}

// Sends each call that the target held and let go of at its limit (answered after a second or
// more) again at once, on a thread of its own, so that the stall lasts; a call refused at once
// is not sent again.
void renew_stalling_calls() {
  platform::start_thread([] {
    for (;;) {
      {
        std::lock_guard guard(stalling_lock);
        const auto now = std::chrono::steady_clock::now();
        for (stalling_call& record : stalling_calls) {
          if (record.refused ||
              platform::RpcAsyncGetCallStatus(record.call.state.get()) == platform::RPC_S_ASYNC_CALL_PENDING)
            continue;
          record.refused = now - record.sent < std::chrono::seconds(1);
          if (!record.refused) start_stalling_call(record);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

// stall <name> <target> <connections> <calls> connect|back|connect-to|back-to [renew]: the
// endpoint <name> stalls every call, then <calls> Connects naming it (so the target calls back
// there), or as many asks to be connected back to it, go out pipelined over <connections>
// connections; the forms ending in "-to" name a stalling endpoint another process serves; with
// "renew" each call the target held until its limit goes out again. "stalling <started>".
void stall(std::istringstream& words) {
  std::string name, target, kind, renew;
  int connections = 0, calls = 0;
  words >> name >> target >> connections >> calls >> kind >> renew;
  const bool elsewhere = kind.ends_with("-to");
  if (connections <= 0 || (!elsewhere && !stall_at(name))) return say("no stall");
  int started = 0;
  {
    std::lock_guard guard(stalling_lock);
    for (int c = 0; c < connections; ++c) {
      stalling_bindings.emplace_back(
          impl::CreateBindingHandle(impl::FullDescrFromConnectionName(root::to_wide(target))));
      for (int i = 0; i < calls / connections; ++i) {
        stalling_call& record = stalling_calls.emplace_back();
        record.binding = stalling_bindings.size() - 1;
        record.back = kind.starts_with("back");
        record.name = root::to_wide(name);
        record.cookie = i + 1;
        if (start_stalling_call(record)) ++started;
      }
    }
  }
  if (renew == "renew") renew_stalling_calls();
  say("stalling " + std::to_string(started));
}

// hollow-names <count> <prefix>: sockets listening at the endpoint names <prefix>0 ..
// <prefix><count - 1>, each connection accepted and closed at once, on one thread: Connects
// under those names pass the serving side's check that this process serves them, and its
// call-backs fail at once; "ok", or "no names" when a socket cannot be made.
void hollow_names(std::istringstream& words) {
  int count = 0;
  std::string prefix;
  words >> count >> prefix;
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  for (int n = 0; n < count; ++n) {
    const int listener = listen_at(prefix + std::to_string(n));
    epoll_event entry{EPOLLIN, {.fd = listener}};
    if (listener < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, listener, &entry) != 0) return say("no names");
  }
  platform::start_thread([set] {
    for (epoll_event ready[64];;) {
      const int ready_count = ::epoll_wait(set, ready, 64, -1);
      for (int i = 0; i < ready_count; ++i) {
        const int accepted = ::accept4(ready[i].data.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) ::close(accepted);
      }
    }
  }).detach();
  say("ok");
}

// "stalled <connections accepted> <of them ended> <calls answered>".
std::string stalled() {
  int answered = 0;
  std::lock_guard guard(stalling_lock);
  for (const stalling_call& record : stalling_calls)
    if (platform::RpcAsyncGetCallStatus(record.call.state.get()) != platform::RPC_S_ASYNC_CALL_PENDING) ++answered;
  return "stalled " + std::to_string(stalled_accepted.load()) + " " + std::to_string(stalled_ended.load()) + " " +
         std::to_string(answered);
}

}  // namespace

bool run_wire(const std::string& command, std::istringstream& words) {
  if (command == "connect-raw") {
    connect_raw(words);
  } else if (command == "disconnect-raw") {
    disconnect_raw(words);
  } else if (command == "call-raw") {
    call_raw(words);
  } else if (command == "hollow-names") {
    hollow_names(words);
  } else if (command == "stall") {
    stall(words);
  } else if (command == "stalled") {
    say(stalled());
  } else if (command == "fake" || command == "tap" || command == "tap-stall") {
    std::string name;
    words >> name;
    serve_stand_ins(root::to_wide(name), command == "fake"  ? &fake_routine
                                         : command == "tap" ? &tap_routine
                                                            : &stalling_tap_routine);
  } else {
    return false;
  }
  return true;
}

}  // namespace rpc_peer
