// Concurrent calls on the context handles of one connection: the client opens further
// connections to the same endpoint and joins each to the first (its first frame names one of
// the handles), so that the server counts them as one client: a handle made on any of them is
// valid on all, and the handles run down once the last of them has ended. Calls on the handles
// then do not share one socket, one reader on each side and their hand-overs.
#include <algorithm>

#include "platform/rpc/client.h"

namespace qel::platform::rpc {

std::size_t client_connection::pending_calls() {
  std::lock_guard guard(lock_);
  return pending_.size();
}

bool client_connection::ended() {
  std::lock_guard guard(lock_);
  return broken_;
}

std::shared_ptr<client_connection> client_connection::for_context_call(std::uint64_t context_id) {
  // A broken first connection fails the call as before: its handles are gone at the server.
  if (pending_calls() == 0 || ended()) return shared_from_this();
  std::shared_ptr<client_connection> least = shared_from_this();
  std::size_t least_calls = least->pending_calls();
  {
    std::lock_guard guard(joined_lock_);
    std::erase_if(joined_, [](const std::shared_ptr<client_connection>& joined) { return joined->ended(); });
    for (const auto& joined : joined_) {
      const std::size_t calls = joined->pending_calls();
      if (calls == 0) return joined;
      if (calls < least_calls) {
        least = joined;
        least_calls = calls;
      }
    }
    if (1 + joined_.size() + opening_ >= kMaxAssociationConnections) return least;
    ++opening_;
  }
  std::shared_ptr<client_connection> made = open_joined(context_id);
  std::lock_guard guard(joined_lock_);
  --opening_;
  if (made == nullptr) return least;
  joined_.push_back(made);
  return made;
}

std::shared_ptr<client_connection> client_connection::open_joined(std::uint64_t context_id) {
  std::shared_ptr<client_connection> made;
  if (open(endpoint_, made) != RPC_S_OK) return nullptr;
  // Sent before any call: the server refuses the connection (a fault for the connection
  // itself) when the handle is not one of this client's, and its calls fail with that status.
  frame_header join;
  join.type = frame_type::join;
  {
    std::lock_guard guard(made->write_lock_);
    if (send_frame(made->socket_.get(), join, encode_join_body(context_id)) != 0) return nullptr;
  }
  return made;
}

}  // namespace qel::platform::rpc
