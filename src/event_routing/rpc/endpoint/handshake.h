// The secure contexts of the handshake: an endpoint's outgoing context for one peer (three call
// contexts, one per protocol version), and the inbound connection records of an endpoint (one
// per client binding, counting the client's context handles of the three interfaces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc/wire/registration.h"
#include "event_routing/rpc_endpoint_descr.h"
#include "root/critical_section.h"

namespace qel::event_routing::rpc::impl {

class RpcEndpoint;

// An endpoint's outgoing secure context for one peer; made only as a shared object. Each field
// owns its handle: destroying the wrapper disconnects version 5 (E), then 3 (C), then 1 (A).
class SecureContextWrapper {
 public:
  SecureContextWrapper(void* context_v1, void* context_v3, void* context_v5)
      : context_v1_(context_v1), context_v3_(context_v3), context_v5_(context_v5) {}
  SecureContextWrapper(const SecureContextWrapper&) = delete;
  SecureContextWrapper& operator=(const SecureContextWrapper&) = delete;
  ~SecureContextWrapper();

  void* context_v1() const { return context_v1_; }
  void* context_v3() const { return context_v3_; }  // may be null
  void* context_v5() const { return context_v5_; }  // may be null

 private:
  void* context_v1_;
  void* context_v3_;
  void* context_v5_;
};

// One inbound connection as the serving endpoint sees it; its address is the context handle
// returned to the client. Made only as a shared object.
struct ConnectionContextData {
  running_flag running;
  std::weak_ptr<RpcEndpoint> endpoint;
  std::uint32_t client_pid = 0;
  std::string client_account;           // the account the client runs as (account_shares' key)
  std::uint64_t connection_number = 0;  // from a process-wide counter; the first is 1
  // The client's connection name as its record holds it: who the peer of this connection is.
  // What a peer keeps here in its own name (its custom-as-JSON entry, the resend targets and
  // monitors it asked for) is counted against it and released when its record goes.
  std::wstring client_connection_name;

  // The same endpoint (or both gone), process and connection number.
  bool SameConnection(const ConnectionContextData& other) const;
};

// The next connection number of the process (1 first).
std::uint64_t NextConnectionNumber();

// The inbound connection whose Event, Request, Snowball or AskForResending this thread is
// serving; null outside such a call. The bridge's own handlers of incoming requests (which run
// in the serving thread) learn from it which peer asks, since routing parameters are the
// sender's to write.
const ConnectionContextData* ServingConnection();
// The connection name of that connection's peer: who asks for what it keeps here in its own name;
// empty outside such a call (a request routed inside the process).
std::wstring ServingPeer();

// Marks the thread as serving the connection's call until it goes.
class serving_connection_scope {
 public:
  explicit serving_connection_scope(const ConnectionContextData& connection);
  ~serving_connection_scope();
  serving_connection_scope(const serving_connection_scope&) = delete;
  serving_connection_scope& operator=(const serving_connection_scope&) = delete;

 private:
  const ConnectionContextData* previous_;
};

// The inbound connection records of one endpoint; made once per endpoint, as a shared object.
class ServerSecureContextManager {
 public:
  // `room`: the shares of every account over all endpoints of the process (the module's).
  ServerSecureContextManager(std::weak_ptr<RpcEndpoint> endpoint, running_flag running,
                             std::shared_ptr<serving_room> room)
      : endpoint_(std::move(endpoint)), running_(std::move(running)), room_(std::move(room)) {}
  ServerSecureContextManager(const ServerSecureContextManager&) = delete;
  ServerSecureContextManager& operator=(const ServerSecureContextManager&) = delete;
  // The records left give their shares back.
  ~ServerSecureContextManager();

  // What one peer may have here at a time: the records it made and its handshakes under way (a
  // Connect whose call-back runs, a connect-back it asked for), by process and by the connection
  // they came over. A handshake under way holds a serving thread until its call to the peer
  // ends, so a process can hold at most this many of them, whatever it sends. Beside these, the
  // records and handshakes of all the process's endpoints have a share per account and a total
  // (serving_room).
  static constexpr std::size_t kMaxHandshakesPerProcess = 64;
  static constexpr std::size_t kMaxHandshakesPerConnection = 16;

  // A handshake of the process under way over the connection (0: unknown, counted by process
  // only); `binding` is the client binding whose record it would make (empty: it makes none);
  // `account` the one the process runs as. False, and nothing taken, when that would go beyond a
  // share: a new record needs room beside the records and handshakes held, another handshake
  // beside the handshakes under way, and the account and all accounts room for both.
  bool BeginHandshake(std::uint32_t pid, std::uint64_t connection, const std::wstring& binding,
                      const std::string& account);
  void EndHandshake(std::uint32_t pid, std::uint64_t connection, const std::string& account);

  // The record of the client's binding, its use count raised; a new record (announced as
  // "event_routing.rpc.endpoint.connected") for a client not seen yet, counted against the
  // process, the connection it came over and its account; null when any holds its share.
  std::shared_ptr<ConnectionContextData> AddConnection(const full_endpoint_descr& client, std::uint32_t pid,
                                                       std::uint64_t connection = 0, const std::string& account = {});
  // Lowers the use count of the record holding the data; at 0 the record goes (announced as
  // "event_routing.rpc.endpoint.disconnected") and the answer is true.
  bool RemoveConnection(const ConnectionContextData* context);
  // Whether a record of a client with that binding exists.
  bool HasClientBinding(const std::wstring& binding);
  // The use count of the client's record; 0 when there is none.
  std::uint64_t UseCountOf(const std::wstring& binding);
  // The records of the process's clients.
  std::size_t RecordsOf(std::uint32_t pid);
  const std::shared_ptr<serving_room>& Room() const { return room_; }

 private:
  struct record {
    std::shared_ptr<ConnectionContextData> context;
    full_endpoint_descr client;
    std::uint64_t use_count = 0;
    std::uint64_t made_over = 0;  // the connection whose Connect made it (0: unknown)
  };
  using record_table = std::map<std::wstring, record>;  // by client binding
  struct held {
    std::size_t records = 0;
    std::size_t handshakes = 0;
  };
  template <typename Key>
  using held_by = std::map<Key, held>;

  // Under the lock: the connection event with the parameters of both announcements.
  void Announce(const char* path, const record& entry, bool as_wide_text);
  // Under the lock: the counts of the process and connection changed by `records` and
  // `handshakes` (each -1, 0 or 1); an entry left at nothing goes.
  void Count(std::uint32_t pid, std::uint64_t connection, int records, int handshakes);
  template <typename Key>
  static std::size_t Records(const held_by<Key>& table, const Key& key) {
    const auto found = table.find(key);
    return found != table.end() ? found->second.records : 0;
  }

  std::weak_ptr<RpcEndpoint> endpoint_;
  running_flag running_;
  const std::shared_ptr<serving_room> room_;
  threading::critical_section lock_;  // the members below
  record_table records_;
  std::map<const ConnectionContextData*, record_table::iterator> by_context_;
  held_by<std::uint32_t> by_process_;
  held_by<std::uint64_t> by_connection_;
};

}  // namespace qel::event_routing::rpc::impl
