// The settings server program's commands as a peer of the serving process (settings_server.cc
// hands them here): as an honest client, the calls a settings client makes (a read through the
// bridge, its watch announcement) and a change of account; as an attacker, raw connections that
// hold what they can of the serving process (calls announced by their headers alone, or outputs
// filled with faults that it takes slowly).
//
// Commands: become <uid> (the rest as that account, its endpoint still served; "ok") | read
// <endpoint> <path> (a string read; "read <sent 0|1> <status> <characters>") | watch-paths
// <endpoint> <count> <tag> (the announcement of <count> paths below "wzcfg://settings/<tag>";
// "delivered <result>") | fill-headers <endpoint> <connections> <announced> (on each connection
// the header of an Event call announcing that many bytes, none of them sent; once one is refused,
// more headers fill what the budget still holds, each refused one replaced by one announcing
// half as many; "filled <open> refused <refused>") |
// fill-output <endpoint> <connections> <calls> (on each connection that many calls of an
// interface the server does not have, their faults unread; then, every 500 ms, 16 KiB of faults
// read from each and as many calls sent again; "filling <open>") | attack ("attack <open
// connections> <faults read>"). Of the serving process itself: budget <pid> (what its peers hold of
// its counted budget: "budget <in all> <of process pid>").
#include "event_routing/rpc/testdata/settings_server_peer.h"

#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/rpc/wire.h"
#include "platform/rpcdce.h"
#include "platform/testing/rpc_server_budget.h"
#include "platform/thread_start.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "settings/messages/settings_event_data.h"
#include "settings/messages/settings_request_data.h"

namespace settings_server_peer {
namespace {

using namespace qel;
namespace rpc = event_routing::rpc;
using platform::rpc::frame_header;

rpc::endpoint_descr named(const std::string& name) { return rpc::endpoint_descr{root::to_wide(name), rpc::plain, {}}; }

// ---- the honest client ----

std::string become(std::istringstream& words) {
  unsigned long uid = 0;
  words >> uid;
  const auto id = static_cast<uid_t>(uid);
  // Without root's supplementary groups too: the account and nothing of root's.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0 ? "ok" : "failed";
}

std::string read(std::istringstream& words, rpc::IRpcEndpoint& endpoint) {
  std::string target, path;
  words >> target >> path;
  settings::RegisterRequestData<settings::GetPropertyOrDefaultInput>();
  settings::RegisterRequestData<settings::GetPropertyOrDefaultStringOutput>();
  serialization::holder_ptr input, output, error;
  *serialization::make_data<settings::GetPropertyOrDefaultInput>(input) = {root::to_wide(path)};
  const bool sent =
      endpoint.SendRequest(named(target), 0, settings::kGetPropertyOrDefaultStringRequest, input, output, error, {});
  const auto* reply = output ? serialization::data_cast<settings::GetPropertyOrDefaultStringOutput>(output) : nullptr;
  if (reply == nullptr) return "read " + std::to_string(sent) + " -1 0";
  return "read " + std::to_string(sent) + " " + std::to_string(reply->status) + " " +
         std::to_string(reply->value.size());
}

// The delivery result of the last event this process sent to one target.
std::atomic<unsigned long> last_delivery{0};
void record_delivery(const std::string&, unsigned long result) { last_delivery.store(result); }

std::string watch_paths(std::istringstream& words, rpc::IRpcEndpoint& endpoint) {
  std::string target, tag;
  std::size_t count = 0;
  words >> target >> count >> tag;
  settings::RegisterSettingsEventData<settings::AnnouncedPathsData>();
  rpc::impl::testing::set_delivery_observer(&record_delivery);
  std::vector<std::wstring> texts;
  for (std::size_t n = 0; n < count; ++n)
    texts.push_back(L"wzcfg://settings/" + root::to_wide(tag) + L"/K" + std::to_wstring(n));
  serialization::holder_ptr data;
  *serialization::make_data<settings::AnnouncedPathsData>(data) = settings::AnnouncedPathsData{std::move(texts)};
  event_routing::routing_parameters until_delivered;
  until_delivered[event_routing::parameter_names::synchronous] = {-1, ""};
  last_delivery.store(0xFFFFFFFEu);
  endpoint.BroadcastEvent(named(target), 0, settings::kAnnounceRegisteredNotificationsEvent, data, until_delivered);
  return "delivered " + std::to_string(last_delivery.load());
}

// ---- the attacker ----

// The attacker's connections and what it has read of them (the reading thread's and the command
// thread's).
struct attack_state {
  std::mutex lock;
  std::vector<int> open;
  std::size_t faults_read = 0;
};
attack_state& attack() {
  static auto* made = new attack_state;
  return *made;
}

int connect_raw(const std::string& endpoint) {
  const std::string path = platform::LocalRpcEndpointPath(root::to_wide(endpoint));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval limit{20, 0};  // a server that stopped reading is seen
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Whether the server has read all that was sent (or ended the connection), within 20 s.
bool read_by_server(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int waiting = 1; std::chrono::steady_clock::now() < give_up;) {
    if (::ioctl(fd, SIOCOUTQ, &waiting) != 0 || waiting == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether the server has ended the connection (whatever it sent before is still to be read).
bool ended_by_server(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string filled(const std::vector<int>& fds, const char* word) {
  std::size_t open = 0;
  for (const int fd : fds)
    if (!ended_by_server(fd)) ++open;
  std::lock_guard guard(attack().lock);
  attack().open.insert(attack().open.end(), fds.begin(), fds.end());
  return std::string(word) + " " + std::to_string(open);
}

// Whether a header sent on the connection was refused (a fault came when the server read it).
bool refused_at_once(int fd) {
  if (!read_by_server(fd)) return true;
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 100) > 0;
}

std::string fill_headers(std::istringstream& words) {
  std::string target;
  std::size_t connections = 0;
  std::uint32_t announced = 0;
  words >> target >> connections >> announced;
  frame_header header;
  header.call_id = 1;
  header.interface_id = rpc::kInterfaceA.id;
  header.procedure = rpc::procs::a_event;
  std::vector<int> fds;
  std::size_t refused = 0;
  // The headers asked for; once one is refused, what the budget still holds is filled too: more
  // headers announcing as many until one is refused, then half as many, down to a large call's least.
  for (std::size_t sent = 0; announced > 4040;) {
    const auto head = platform::rpc::encode_header(header, announced);
    const int fd = connect_raw(target);
    if (fd < 0 || !send_all(fd, std::string_view(head.data(), head.size()))) break;
    if (refused_at_once(fd)) {
      ::close(fd);
      ++refused;
      announced /= 2;
      continue;
    }
    fds.push_back(fd);
    if (++sent >= connections && refused == 0) break;
  }
  return filled(fds, "filled") + " refused " + std::to_string(refused);
}

// A call of an interface no server has: each is answered with a fault of 60 bytes.
std::string unknown_calls(std::size_t count) {
  frame_header header;
  header.call_id = 1;
  header.interface_id = {{0x0badca11, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}}, {1, 0}};
  const std::string call = platform::rpc::encode_frame(header, "");
  std::string calls;
  calls.reserve(count * call.size());
  for (std::size_t i = 0; i < count; ++i) calls += call;
  return calls;
}

// Every 500 ms: 16 KiB of faults read from each open connection, as many calls sent again.
void read_slowly() {
  const std::string call = unknown_calls(1);
  std::vector<char> piece(16 * 1024);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard guard(attack().lock);
    for (auto it = attack().open.begin(); it != attack().open.end();) {
      const ssize_t got = ::recv(*it, piece.data(), piece.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        ::close(*it);
        it = attack().open.erase(it);
        continue;
      }
      const std::size_t faults = got > 0 ? static_cast<std::size_t>(got) / call.size() : 0;
      attack().faults_read += faults;
      for (std::size_t n = 0; n < faults; ++n) (void)::send(*it, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ++it;
    }
  }
}

std::string fill_output(std::istringstream& words) {
  std::string target;
  std::size_t connections = 0, calls = 0;
  words >> target >> connections >> calls;
  const std::string sent = unknown_calls(calls);
  std::vector<int> fds;
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = connect_raw(target);
    if (fd < 0) continue;
    // The server ends a connection whose output finds no room: its calls not sent yet go nowhere.
    if (send_all(fd, sent)) read_by_server(fd);
    fds.push_back(fd);
  }
  std::string reply = filled(fds, "filling");
  static const bool reading = [] {
    platform::start_thread(read_slowly).detach();
    return true;
  }();
  (void)reading;
  return reply;
}

std::string attack_status() {
  std::lock_guard guard(attack().lock);
  std::size_t open = 0;
  for (const int fd : attack().open)
    if (!ended_by_server(fd)) ++open;
  return "attack " + std::to_string(open) + " " + std::to_string(attack().faults_read);
}

}  // namespace

std::optional<std::string> run(const std::string& command, std::istringstream& words,
                               const std::shared_ptr<rpc::IRpcEndpoint>& endpoint) {
  if (command == "become") return become(words);
  if (command == "fill-headers") return fill_headers(words);
  if (command == "fill-output") return fill_output(words);
  if (command == "attack") return attack_status();
  if (command == "budget") {
    platform::DWORD pid = 0;
    words >> pid;
    return "budget " + std::to_string(platform::testing::rpc_server_counted_bytes()) + " " +
           std::to_string(platform::testing::rpc_server_counted_bytes_of_process(pid));
  }
  if (command != "read" && command != "watch-paths") return std::nullopt;
  if (!endpoint) return std::string("no endpoint");
  return command == "read" ? read(words, *endpoint) : watch_paths(words, *endpoint);
}

}  // namespace settings_server_peer
