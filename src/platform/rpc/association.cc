// Concurrent calls on the context handles of one connection: the client opens further
// connections to the same endpoint and joins each to the first (its first frame names one of
// the handles), so that the server counts them as one client: a handle made on any of them is
// valid on all, and the handles run down once the last of them has ended. Calls on the handles
// then do not share one socket, one reader on each side and their hand-overs.
#include <algorithm>

#include "platform/rpc/client.h"

namespace qel::platform::rpc {

connection_claim::connection_claim(std::shared_ptr<client_connection> claimed) : claimed_(std::move(claimed)) {}

connection_claim& connection_claim::operator=(connection_claim&& other) noexcept {
  if (this != &other) {
    release();
    claimed_ = std::move(other.claimed_);
  }
  return *this;
}

connection_claim::~connection_claim() { release(); }

void connection_claim::release() {
  if (claimed_ != nullptr) claimed_->claims_.fetch_sub(1);
  claimed_.reset();
}

std::size_t client_connection::load() const { return pending_count_.load() + claims_.load(); }

bool client_connection::claim_if_idle() {
  if (pending_count_.load() != 0) return false;
  std::size_t none = 0;
  return claims_.compare_exchange_strong(none, 1);
}

void client_connection::note_pending() { pending_count_.store(pending_.size()); }

// The connections' counts are read without their locks: callers choose side by side, and a
// choice a moment out of date only puts two calls on one connection.
connection_claim client_connection::for_context_call(std::uint64_t context_id) {
  const auto claim = [](std::shared_ptr<client_connection> chosen) {
    chosen->claims_.fetch_add(1);
    return connection_claim(std::move(chosen));
  };
  // A broken first connection fails the call as before: its handles are gone at the server.
  if (ended()) return claim(shared_from_this());
  if (claim_if_idle()) return connection_claim(shared_from_this());
  std::shared_ptr<client_connection> least = shared_from_this();
  std::size_t least_load = least->load();
  {
    std::lock_guard guard(joined_lock_);
    std::erase_if(joined_, [](const std::shared_ptr<client_connection>& joined) { return joined->ended(); });
    for (const auto& joined : joined_) {
      if (joined->claim_if_idle()) return connection_claim(joined);
      if (const std::size_t load = joined->load(); load < least_load) {
        least = joined;
        least_load = load;
      }
    }
    if (1 + joined_.size() + opening_ >= kMaxAssociationConnections) return claim(std::move(least));
    ++opening_;
  }
  std::shared_ptr<client_connection> made = open_joined(context_id);
  std::lock_guard guard(joined_lock_);
  --opening_;
  if (made == nullptr) return claim(std::move(least));
  joined_.push_back(made);
  return claim(std::move(made));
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
