// What peers keep in this process in their own name (the resend targets a process asked for,
// the monitors and the request redirections a tool started) is counted per peer against one
// share, so that no peer can make the bridge hold more than its share, and is forgotten when the
// peer's connection ends. The owner of the entries guards the counts with its own lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>

namespace qel::event_routing::rpc::impl {

template <typename Peer>
class peer_shares {
 public:
  explicit peer_shares(std::size_t share) : share_(share) {}

  std::size_t share() const { return share_; }
  std::size_t held_by(const Peer& peer) const {
    const auto found = held_.find(peer);
    return found != held_.end() ? found->second : 0;
  }
  // Whether the peer may hold `more` entries beside those it holds.
  bool has_room(const Peer& peer, std::size_t more = 1) const { return held_by(peer) + more <= share_; }
  void add(const Peer& peer, std::size_t count = 1) {
    if (count != 0) held_[peer] += count;
  }
  // Entries of the peer went.
  void remove(const Peer& peer, std::size_t count = 1) {
    const auto found = held_.find(peer);
    if (found == held_.end() || count == 0) return;
    found->second -= std::min(count, found->second);
    if (found->second == 0) held_.erase(found);
  }
  // The peer's connection ended: its entries went with it.
  void forget(const Peer& peer) { held_.erase(peer); }
  void clear() { held_.clear(); }

 private:
  std::size_t share_;
  std::map<Peer, std::size_t> held_;  // only peers that hold entries
};

}  // namespace qel::event_routing::rpc::impl
