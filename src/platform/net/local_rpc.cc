// Local RPC over Unix-domain stream sockets (see rpcdce.h for the frame).
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/rpcdce.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

using clock = std::chrono::steady_clock;

// Counted in UTF-8 bytes, not characters: 200 characters of two bytes each make 400 and are
// refused.
constexpr std::size_t kMaxEndpointBytes = 255;  // one file name

// What a binding handle points to. It holds no connection, since a call opens its own socket.
struct local_binding {
  std::wstring endpoint;
  ULONG timeout_ms = kDefaultRpcCallTimeoutMs;
};

// Handles are checked against the live bindings: a freed or foreign pointer is never used.
std::mutex& bindings_lock() {
  static std::mutex lock;
  return lock;
}
// Touch the set, and the bindings in it, only with bindings_lock() held. Both are created on first
// use, so they do not depend on the order in which static objects are set up.
std::set<local_binding*>& live_bindings() {
  static std::set<local_binding*> bindings;
  return bindings;
}

// The protocol name is compared without case, so "NCALRPC" is accepted as well.
bool is_ncalrpc(std::wstring_view protseq) {
  constexpr std::wstring_view kNcalrpc = L"ncalrpc";
  if (protseq.size() != kNcalrpc.size()) return false;
  for (std::size_t i = 0; i < protseq.size(); ++i)
    if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(protseq[i]))) != kNcalrpc[i]) return false;
  return true;
}

// The endpoint becomes a file name in the RPC folder. A '/', "." or ".." would lead to something
// other than an entry of that folder, and an embedded NUL would cut the name short when it is
// passed as a C string.
bool valid_endpoint(const std::wstring& endpoint) {
  const std::string name = unicode::wide_to_utf8(endpoint);
  return !name.empty() && name.size() <= kMaxEndpointBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Looked up on every use and not kept. connect_endpoint and LocalRpcEndpointPath both come here,
// which keeps them on the same folder.
std::string rpc_folder() {
  if (auto folder = config::setting("QEL_RPC_DIR")) return *folder;
  return config::runtime_dir() + "/rpc";
}

// An owned descriptor.
struct fd_holder {
  // Hand the holder on by reference. A copy would close the same descriptor a second time, perhaps
  // after its number was given to another file.
  int fd = -1;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(clock::time_point deadline) {
  // The cast drops fractions, so with 0.6 ms left the result is 0 and wait_for treats the deadline
  // as reached.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// POLLIN or POLLOUT before the deadline: RPC_S_OK, RPC_S_CALL_CANCELLED or RPC_S_CALL_FAILED.
RPC_STATUS wait_for(int fd, short events, clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so a signal that interrupts poll does not lengthen the wait.
    const int left = remaining_ms(deadline);
    if (left == 0) return RPC_S_CALL_CANCELLED;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left);
    // poll also reports a hangup or an error this way. The send or recv that follows finds out
    // which and turns it into a status.
    if (ready > 0) return RPC_S_OK;
    if (ready < 0 && errno != EINTR) return RPC_S_CALL_FAILED;
  }
}

// Connects to the endpoint's socket in the RPC folder; the socket itself, never a link to one.
RPC_STATUS connect_endpoint(const std::wstring& endpoint, fd_holder& socket_fd) {
  fd_holder folder;
  // O_PATH gives a descriptor that serves only to name the folder. It has to stay open until
  // connect is done, because the path built below runs through it.
  folder.fd = detail::retry_eintr([&] { return ::open(rpc_folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (folder.fd < 0) return RPC_S_SERVER_UNAVAILABLE;
  const std::string name = unicode::wide_to_utf8(endpoint);
  struct stat info {};
  // A missing entry, a plain file and a symbolic link all count as no server.
  if (::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode))
    return RPC_S_SERVER_UNAVAILABLE;
  // Through the open folder: the name stays short enough for sun_path whatever the folder's path.
  const std::string path = "/proc/self/fd/" + std::to_string(folder.fd) + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has 108 bytes with the NUL. "/proc/self/fd/7/" takes 16 of them, so a name of up to
  // 91 bytes fits there, less than valid_endpoint allows.
  if (path.size() >= sizeof address.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Nonblocking, so that send and recv return at once and any waiting happens in wait_for, under
  // the deadline.
  socket_fd.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_fd.fd < 0) return RPC_S_OUT_OF_MEMORY;
  // A local stream socket connects at once or not at all (a full backlog is no server either).
  if (detail::retry_eintr([&] {
        return ::connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0)
    return RPC_S_SERVER_UNAVAILABLE;
  return RPC_S_OK;
}

// The server must run as root or as this process's user: anybody else could have put a socket
// of that name in a folder we do not own and would learn our dump folder and answer for it.
RPC_STATUS check_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these ids, so the check does not rest on anything the server says about
  // itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return RPC_S_CALL_FAILED;
  if (peer.uid != 0 && peer.uid != ::geteuid()) return RPC_S_ACCESS_DENIED;
  return RPC_S_OK;
}

// Sends first and waits only when the socket takes no more. A large frame may leave in several
// pieces, and sent marks where the next one starts.
RPC_STATUS send_all(int fd, const std::string& bytes, clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error code. Without it the
    // SIGPIPE would by default end the process.
    const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return RPC_S_CALL_FAILED;
    if (const RPC_STATUS status = wait_for(fd, POLLOUT, deadline); status != RPC_S_OK) return status;
  }
  return RPC_S_OK;
}

RPC_STATUS receive_exactly(int fd, std::uint8_t* buffer, std::size_t count, clock::time_point deadline) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t read = ::recv(fd, buffer + got, count - got, 0);
    if (read > 0) {
      got += static_cast<std::size_t>(read);
      continue;
    }
    // A result of 0 means the server closed before count bytes had come. It is tested ahead of
    // errno, which recv does not set in that case.
    if (read == 0 || (errno != EAGAIN && errno != EINTR)) return RPC_S_CALL_FAILED;
    if (const RPC_STATUS status = wait_for(fd, POLLIN, deadline); status != RPC_S_OK) return status;
  }
  return RPC_S_OK;
}

// Low byte first on any machine: 0x1234 goes out as 34 12, and through put_u32 0x12345678 goes out
// as 78 56 34 12.
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

// Builds a header of 28 bytes followed by the arguments: 16 for the GUID, 2 and 2 for the version,
// 4 for the procedure and 4 for the argument length. The server reads by position, so the order
// and widths here must match what it expects.
std::string request_frame(const RPC_SYNTAX_IDENTIFIER& interface_id, ULONG procedure, const void* arguments,
                          std::size_t argument_bytes) {
  std::string frame;
  const GUID& id = interface_id.SyntaxGUID;
  put_u32(frame, id.Data1);
  put_u16(frame, id.Data2);
  put_u16(frame, id.Data3);
  // Data4 is an array of bytes and has no byte order, so it is copied as it stands.
  frame.append(reinterpret_cast<const char*>(id.Data4), sizeof id.Data4);
  put_u16(frame, interface_id.SyntaxVersion.MajorVersion);
  put_u16(frame, interface_id.SyntaxVersion.MinorVersion);
  put_u32(frame, procedure);
  // The cast loses nothing, because RpcCallLocalProcedure refuses lengths above 0xFFFFFFFF.
  put_u32(frame, static_cast<std::uint32_t>(argument_bytes));
  if (argument_bytes > 0) frame.append(static_cast<const char*>(arguments), argument_bytes);
  return frame;
}

// Copies the settings out under the lock, so a call can run for seconds without holding it while
// another thread changes or frees the binding. Test the returned pointer for null only; once the
// lock is released it may no longer be valid.
local_binding* find_binding(RPC_BINDING_HANDLE handle, std::wstring& endpoint, ULONG& timeout_ms) {
  std::lock_guard guard(bindings_lock());
  auto* binding = static_cast<local_binding*>(handle);
  if (live_bindings().count(binding) == 0) return nullptr;
  endpoint = binding->endpoint;
  timeout_ms = binding->timeout_ms;
  return binding;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  std::uint8_t bytes[16] = {};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop goes on until
  // all 16 are there. *uuid is not written before that.
  while (got < sizeof bytes) {
    const ssize_t read = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return RPC_S_OUT_OF_MEMORY;
    got += static_cast<std::size_t>(read);
  }
  uuid->Data1 = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  uuid->Data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  // Keeps 12 random bits and sets the top four: 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<std::uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(uuid->Data4, bytes + 8, sizeof uuid->Data4);
  // Keeps six random bits under the fixed top bits 10, so 0xFF becomes 0xBF.
  uuid->Data4[0] = static_cast<std::uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return RPC_S_OK;
}

// "ncalrpc" and "svc" give "ncalrpc:[svc]". Object, network address and options have no meaning
// for a local socket and must be null or empty. The protocol's name is not checked until
// RpcBindingFromStringBindingW. The caller owns the result and releases it with RpcStringFreeW.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR object_uuid, RPC_WSTR protseq, RPC_WSTR network_address,
                                    RPC_WSTR endpoint, RPC_WSTR options, RPC_WSTR* string_binding) {
  auto given = [](RPC_WSTR text) { return text != nullptr && *text != L'\0'; };
  if (string_binding == nullptr || !given(protseq) || given(object_uuid) || given(network_address) ||
      given(options))
    return RPC_S_INVALID_ARG;
  std::wstring text = protseq;
  text += L":";
  // Without an endpoint the text ends at the colon, a form that RpcBindingFromStringBindingW
  // refuses.
  if (given(endpoint)) text += L"[" + std::wstring(endpoint) + L"]";
  auto* copy = new (std::nothrow) wchar_t[text.size() + 1];
  if (copy == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  *string_binding = copy;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* string) {
  if (string == nullptr) return RPC_S_INVALID_ARG;
  // Matches the new[] in RpcStringBindingComposeW. A null string is fine, so calling this twice on
  // the same variable does no harm.
  delete[] *string;
  *string = nullptr;
  return RPC_S_OK;
}

// Parses the text and makes the handle without contacting a server, so an absent one shows up in
// the first call. The handle has to be released with RpcBindingFree.
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding) {
  if (string_binding == nullptr || binding == nullptr) return RPC_S_INVALID_ARG;
  const std::wstring text = string_binding;
  const std::size_t colon = text.find(L':');
  if (colon == std::wstring::npos || colon == 0) return RPC_S_INVALID_STRING_BINDING;
  if (!is_ncalrpc(std::wstring_view(text).substr(0, colon))) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  // The endpoint lies between the first '[' after the colon and the final ']'; it may hold
  // brackets of its own.
  if (text.size() < colon + 3 || text[colon + 1] != L'[' || text.back() != L']') return RPC_S_INVALID_STRING_BINDING;
  // In "ncalrpc:[a]" the colon is at 7 and the size is 11, so one character is taken from 9 on.
  // "ncalrpc:[]" gives an empty endpoint, which valid_endpoint then refuses.
  const std::wstring endpoint = text.substr(colon + 2, text.size() - colon - 3);
  if (!valid_endpoint(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  auto* made = new (std::nothrow) local_binding{endpoint};
  if (made == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::lock_guard guard(bindings_lock());
  live_bindings().insert(made);
  *binding = made;
  return RPC_S_OK;
}

// A new timeout applies to later calls; one already running keeps the value it copied. The value 0
// brings back the default and does not mean no waiting.
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value) {
  std::lock_guard guard(bindings_lock());
  auto* found = static_cast<local_binding*>(binding);
  if (live_bindings().count(found) == 0) return RPC_S_INVALID_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT || value > 0xFFFFFFFFu) return RPC_S_INVALID_ARG;
  found->timeout_ms = value == 0 ? kDefaultRpcCallTimeoutMs : static_cast<ULONG>(value);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard guard(bindings_lock());
  auto* found = static_cast<local_binding*>(*binding);
  // Erasing comes first and decides whether to delete, so freeing a stale copy of the handle is
  // answered with an error instead of a second delete.
  if (live_bindings().erase(found) == 0) return RPC_S_INVALID_BINDING;
  delete found;
  *binding = nullptr;
  return RPC_S_OK;
}

// Makes one connection per call: connect, check the peer, send the frame, read four bytes. *result
// is written only on success.
RPC_STATUS RpcCallLocalProcedure(RPC_BINDING_HANDLE binding, const RPC_SYNTAX_IDENTIFIER& interface_id,
                                 ULONG procedure, const void* arguments, std::size_t argument_bytes, ULONG* result) {
  if (result == nullptr || (arguments == nullptr && argument_bytes > 0) || argument_bytes > 0xFFFFFFFFu)
    return RPC_S_INVALID_ARG;
  std::wstring endpoint;
  ULONG timeout_ms = 0;
  if (find_binding(binding, endpoint, timeout_ms) == nullptr) return RPC_S_INVALID_BINDING;
  // One deadline covers sending and receiving together: with a timeout of 5000 ms, a send that
  // takes 3000 leaves 2000 for the answer.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  fd_holder socket_fd;
  if (const RPC_STATUS status = connect_endpoint(endpoint, socket_fd); status != RPC_S_OK) return status;
  // Has to come before send_all, so that a server of another user gets none of the arguments.
  if (const RPC_STATUS status = check_peer(socket_fd.fd); status != RPC_S_OK) return status;
  const std::string frame = request_frame(interface_id, procedure, arguments, argument_bytes);
  if (const RPC_STATUS status = send_all(socket_fd.fd, frame, deadline); status != RPC_S_OK) return status;
  // The answer is a 32-bit number, low byte first: 05 01 00 00 is 261.
  std::uint8_t answer[4] = {};
  if (const RPC_STATUS status = receive_exactly(socket_fd.fd, answer, sizeof answer, deadline); status != RPC_S_OK)
    return status;
  *result = static_cast<ULONG>(answer[0]) | static_cast<ULONG>(answer[1]) << 8 | static_cast<ULONG>(answer[2]) << 16 |
            static_cast<ULONG>(answer[3]) << 24;
  return RPC_S_OK;
}

// Gives the path connect_endpoint looks for, or an empty string for an unusable name. It does not
// check that a socket exists there.
std::string LocalRpcEndpointPath(const std::wstring& endpoint) {
  if (!valid_endpoint(endpoint)) return {};
  return rpc_folder() + "/" + unicode::wide_to_utf8(endpoint);
}

}  // namespace qel::platform
