/*
 * Runs the server half of a local RPC interface inside the test process and keeps what callers
 * sent. A call enters through Serve, which rebuilds one flat request from the interface id,
 * version, procedure number and argument bytes and passes it to the FakeDumpWatcher in g_current.
 * The constructor publishes the instance there before it opens the endpoint, so an early call
 * finds its receiver. The destructor closes the endpoint first and clears the pointer last.
 */
#include "crashguard/testing/fake_dump_watcher.h"

#include <stdexcept>

#include "crashguard/dump_watcher_link.h"
#include "platform/rpcndr.h"

namespace qel::crashguard::testing {
namespace {

namespace p = qel::platform;

std::mutex g_current_lock;
FakeDumpWatcher* g_current = nullptr;

// Lowest byte first on any host: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Every procedure of the watcher takes the bytes its caller encoded.
void Serve(p::rpc_server_call& call) {
  const p::GUID& id = call.interface_id.SyntaxGUID;
  std::string request;
  PutU32(request, id.Data1);
  PutU16(request, id.Data2);
  PutU16(request, id.Data3);
  request.append(reinterpret_cast<const char*>(id.Data4), sizeof id.Data4);
  PutU16(request, call.interface_id.SyntaxVersion.MajorVersion);
  PutU16(request, call.interface_id.SyntaxVersion.MinorVersion);
  PutU32(request, call.procedure);
  PutU32(request, static_cast<std::uint32_t>(call.args[0].bytes.size()));
  request += call.args[0].bytes;
  bool answer = false;
  std::uint32_t status = 0;
  {
    // Held through Record, so a destructor on another thread cannot clear g_current while a
    // request is being stored.
    std::lock_guard guard(g_current_lock);
    if (g_current == nullptr) throw p::rpc_exception(p::RPC_S_CALL_FAILED);
    status = g_current->Record(std::move(request), answer);
  }
  if (!answer) throw p::rpc_exception(p::RPC_S_CALL_FAILED);  // the caller sees a broken call
  call.result = static_cast<p::LONG>(status);
}

const p::rpc_param kRaw[] = {{p::rpc_param_kind::in_raw}};
const p::rpc_procedure kProcedures[] = {{kRaw, 1, Serve}, {kRaw, 1, Serve}, {kRaw, 1, Serve}, {kRaw, 1, Serve}};
const p::rpc_interface kWatcher{detail::kDumpWatcherInterface, kProcedures, 4};

}  // namespace

FakeDumpWatcher::FakeDumpWatcher(const std::wstring& endpoint) : endpoint_(endpoint) {
  // The static registers the interface once per process; later watchers reuse the stored status, a
  // failure included.
  static const p::RPC_STATUS registered = p::RpcServerRegisterIf(&kWatcher, nullptr, nullptr);
  if (registered != p::RPC_S_OK) throw std::runtime_error("cannot register the watcher's interface");
  {
    std::lock_guard guard(g_current_lock);
    if (g_current != nullptr) throw std::logic_error("one watcher at a time");
    g_current = this;
  }
  std::wstring protseq = L"ncalrpc", name = endpoint_;
  if (p::RpcServerUseProtseqEpW(protseq.data(), p::RPC_C_PROTSEQ_MAX_REQS_DEFAULT, name.data(), nullptr) !=
      p::RPC_S_OK) {
    // A constructor that throws gets no destructor call, so the pointer is withdrawn here;
    // otherwise it would dangle and block the next watcher.
    std::lock_guard guard(g_current_lock);
    g_current = nullptr;
    throw std::runtime_error("cannot serve the watcher's endpoint");
  }
}

FakeDumpWatcher::~FakeDumpWatcher() {
  p::RpcServerCloseEndpointW(endpoint_.data());
  std::lock_guard guard(g_current_lock);
  g_current = nullptr;
}

std::uint32_t FakeDumpWatcher::Record(std::string request, bool& answer) {
  {
    std::lock_guard guard(lock_);
    // Stored before hang_up_ is read, so a dropped call is still listed.
    requests_.push_back(std::move(request));
  }
  answer = !hang_up_.load();
  return answer_.load();
}

std::vector<std::string> FakeDumpWatcher::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

}  // namespace qel::crashguard::testing
