// What peers keep in this process in their own name (the resend targets a process asked for,
// the monitors and the request redirections a tool started) is counted per peer against one
// share, so that no peer can make the bridge hold more than its share, and is forgotten when the
// peer's connection ends. The owner of the entries guards the counts with its own lock.
//
// What the processes of every account hold together (connection records, handshakes under way,
// resend targets) is counted once more per account and in all, shared by every endpoint of the
// process (`serving_room`): the processes of one account, however many, fill only their
// account's share, and the accounts together only the total.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>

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

// One kind of entry over all peers, by the account they run as (an opaque key: the bytes of its
// SID; peers whose account could not be had share the empty key). Its own lock guards the counts;
// it is taken last, with no call out under it.
class account_shares {
 public:
  struct limits {
    std::size_t per_account;
    std::size_t in_all;
  };
  explicit account_shares(limits given) : limits_(given), by_account_(given.per_account) {}
  account_shares(const account_shares&) = delete;
  account_shares& operator=(const account_shares&) = delete;

  const limits& bounds() const { return limits_; }
  // Whether the account may hold `more` entries beside what it and all accounts hold.
  bool has_room(const std::string& account, std::size_t more = 1) const {
    std::lock_guard guard(lock_);
    return fits(account, more);
  }
  // Takes `count` entries for the account when they fit; false, and nothing taken, when not.
  bool take(const std::string& account, std::size_t count = 1) {
    std::lock_guard guard(lock_);
    if (!fits(account, count)) return false;
    by_account_.add(account, count);
    in_all_ += count;
    return true;
  }
  void give_back(const std::string& account, std::size_t count = 1) {
    std::lock_guard guard(lock_);
    const std::size_t held = by_account_.held_by(account);
    count = std::min(count, held);
    by_account_.remove(account, count);
    in_all_ -= count;
  }
  std::size_t held_by(const std::string& account) const {
    std::lock_guard guard(lock_);
    return by_account_.held_by(account);
  }
  std::size_t held_in_all() const {
    std::lock_guard guard(lock_);
    return in_all_;
  }

 private:
  bool fits(const std::string& account, std::size_t more) const {
    return by_account_.has_room(account, more) && in_all_ + more <= limits_.in_all;
  }

  const limits limits_;
  mutable std::mutex lock_;
  peer_shares<std::string> by_account_;  // guarded by lock_, as is in_all_
  std::size_t in_all_ = 0;
};

// What peers of every account hold at the endpoints of this process, in one place that the
// module owns. A handshake under way holds a serving thread until its call to the peer ends, so
// its shares bound those threads too.
struct serving_room {
  static constexpr account_shares::limits kRecords{.per_account = 512, .in_all = 1024};
  static constexpr account_shares::limits kHandshakes{.per_account = 128, .in_all = 256};
  static constexpr account_shares::limits kAskedTargets{.per_account = 4096, .in_all = 8192};

  account_shares records{kRecords};
  account_shares handshakes{kHandshakes};
  account_shares asked_targets{kAskedTargets};
};

// A peer over a share is refused at every call it sends: one report a minute for each kind of
// refusal, with the refusals since the last, keeps it from filling the log.
class refusal_notice {
 public:
  static constexpr std::int64_t kSecondsBetweenReports = 60;

  // The refusals to report with this one (this one included); 0 when none is to be reported now.
  std::uint64_t note() {
    return note(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  // The same at `now` (seconds of a steady clock).
  std::uint64_t note(std::int64_t now) {
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
    const std::uint64_t count = ++refused_;
    std::int64_t last = last_reported_.load();
    if ((last != kNever && now - last < kSecondsBetweenReports) || !last_reported_.compare_exchange_strong(last, now))
      return 0;
    refused_.fetch_sub(count);
    return count;
  }

 private:
  std::atomic<std::int64_t> last_reported_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace qel::event_routing::rpc::impl
