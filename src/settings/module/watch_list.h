// One watch list of the settings module: the patterns this process watches (WatchProperty) and,
// in a serving process, those that each peer announced. A peer is a process on the other side of
// the RPC bridge, named by its process id; 0 stands for this process and for a sender the bridge
// could not name.
//
// Announced patterns are outside input: only valid paths of a watchable store are taken, so each
// names a store, a section or one value, and a change is matched by hash look-ups of those three
// levels in each peer's set instead of a comparison with every pattern. What a peer announces is
// bounded per peer, per account (the user the peer runs as) and in all, the shares well below the
// total so that a few peers cannot fill it; it goes when the peer does (ReleasePeer). A peer that
// was refused for want of shared room is named when a release frees some, so that it can be asked
// to announce again. This process's own patterns are few and may be any filter: they are compared
// one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qel_test_hooks.h"
#include "settings/paths/property_path.h"

namespace qel::settings {

class WatchList {
 public:
  using Peer = std::uint32_t;
  // The account a peer runs as, as an opaque key (empty: not known; such peers share one share).
  using Account = std::string;

  // Bounds of the announced patterns of one list; a path's size is its text's length.
  struct Limits {
    std::size_t paths_per_peer;
    std::size_t characters_per_peer;
    std::size_t paths_per_account;
    std::size_t characters_per_account;
    std::size_t paths_in_all;
    std::size_t characters_in_all;
  };
  // Far above what a product process watches (tens of paths), low enough that a peer that
  // announces without end holds a few megabytes at most. A peer may hold a sixteenth of the
  // total, an account half of it: sixteen peers of two accounts are needed to fill it.
  static constexpr Limits kDefaultLimits{.paths_per_peer = 4'096,
                                         .characters_per_peer = 262'144,
                                         .paths_per_account = 32'768,
                                         .characters_per_account = 2'097'152,
                                         .paths_in_all = 65'536,
                                         .characters_in_all = 4'194'304};

  // How one announcement went: patterns taken, patterns already there, patterns left out because
  // a bound was reached; whether some were left out for want of the account's or the total's
  // room (the peer waits for a release), and whether this is the peer's first refusal since it
  // was last released or named as waiting.
  struct Added {
    std::size_t added = 0;
    std::size_t known = 0;
    std::size_t over_limit = 0;
    bool waits_for_room = false;
    bool first_refusal = false;
  };

  WatchList();
  explicit WatchList(Limits limits) : limits_(limits) {}
  WatchList(const WatchList&) = delete;
  WatchList& operator=(const WatchList&) = delete;

  // The pattern as an announcement may hold one: a valid path (a known scheme, a store, a key
  // only below a section) of a store type that is watched (1, 2, 4, 5, 6). Unknown schemes are
  // refused without the warning that parsing a path logs, so a peer cannot fill the log.
  static std::optional<PropertyPath> AnnouncedPattern(std::wstring_view text);

  // This process's pattern, unless an equal one (same type and text) is there.
  void AddOwn(const PropertyPath& pattern);
  // The peer's patterns (each from AnnouncedPattern), each once per peer without regard to case,
  // up to the bounds. A peer counts against the account of its first announcement.
  Added AddAnnounced(Peer peer, const std::vector<PropertyPath>& patterns, const Account& account = {});
  // Forgets what the peer announced. When that frees room, returns the peers that were refused
  // for want of it (the released one left out), which are no longer marked as waiting.
  std::vector<Peer> ReleasePeer(Peer peer);

  // Whether a pattern of this process or of a peer matches the path (PropertyPath::Matches).
  bool Matches(const PropertyPath& path) const;
  bool Empty() const;
  // This process's patterns in the order added, then each peer's (by process id) in the order
  // announced; a pattern equal to one listed before is left out.
  std::vector<PropertyPath> Copy() const;
#if QEL_TEST_HOOKS
  // How many patterns peers announced in all, and the peer's own count.
  std::size_t AnnouncedCount() const;
  std::size_t AnnouncedCount(Peer peer) const;
  // How many peers wait for room.
  std::size_t WaitingCount() const;
  // The limits of the lists made from now on by the default constructor (the settings module's);
  // none: the default limits.
  static void SetLimitsOfNewLists(std::optional<Limits> limits);
#endif

 private:
  // Hash and equality over (store type, store, section, key) without regard to the case of A
  // to Z, for both a kept pattern and the parts of a changed path.
  struct Parts {
    std::uint32_t type = 0;
    std::wstring_view store, section, key;
  };
  static Parts parts_of(const PropertyPath& path);
  struct PartsHash {
    using is_transparent = void;
    std::size_t operator()(const Parts& parts) const noexcept;
    std::size_t operator()(const PropertyPath* path) const noexcept { return (*this)(parts_of(*path)); }
  };
  struct PartsEqual {
    using is_transparent = void;
    static bool same(const Parts& left, const Parts& right);
    bool operator()(const auto& left, const auto& right) const { return same(as_parts(left), as_parts(right)); }
    static Parts as_parts(const Parts& parts) { return parts; }
    static Parts as_parts(const PropertyPath* path) { return parts_of(*path); }
  };
  struct PeerPatterns {
    std::deque<PropertyPath> ordered;  // a deque: the index points into it
    std::unordered_set<const PropertyPath*, PartsHash, PartsEqual> index;
    std::size_t characters = 0;
    Account account;
  };
  struct Usage {
    std::size_t paths = 0;
    std::size_t characters = 0;
  };
  static bool PeerMatches(const PeerPatterns& patterns, const PropertyPath& path);
  // Whether a pattern of `size` characters fits the peer's own share; the shared one (account
  // and total).
  bool FitsPeer(const PeerPatterns& kept, std::size_t size) const;
  bool FitsShared(const Usage& account, std::size_t size) const;
  void NoteRefusal(Peer peer, bool waits, Added& result);

  const Limits limits_;
  // Guards every member below; never held together with the other list's lock.
  mutable std::shared_mutex lock_;
  std::vector<PropertyPath> own_;
  std::map<Peer, PeerPatterns> peers_;  // a peer with no pattern has no entry
  std::map<Account, Usage> accounts_;   // an account with no pattern has no entry
  // Peers refused since they were last released or named as waiting, and those of them refused
  // for want of shared room; a peer leaves both when it is released.
  std::set<Peer> refused_;
  std::set<Peer> waiting_;
  std::size_t announced_paths_ = 0;
  std::size_t announced_characters_ = 0;
};

}  // namespace qel::settings
