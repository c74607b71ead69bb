/*
 * Keeps the watched patterns and answers whether a changed path matches one of them. Announced
 * patterns pass AnnouncedPattern first and then AddAnnounced, which books each one against its
 * peer, its account and the totals; ReleasePeer takes the same amounts back and hands out the
 * peers waiting for room. Matches looks a path up in each peer's index and compares it one by one
 * with the process's own patterns. Changes hold the lock exclusively, queries share it.
 */
#include "settings/module/watch_list.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "settings/storage/keys.h"

namespace qel::settings {
// Named, not anonymous: the library compiles its files several to a unit.
namespace watch_list_detail {

// The result depends on the order of the calls, so the same name as store or as section hashes
// differently.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

#if QEL_TEST_HOOKS
std::optional<WatchList::Limits>& limits_of_new_lists() {
  static std::optional<WatchList::Limits> limits;
  return limits;
}
#endif

}  // namespace watch_list_detail

#if QEL_TEST_HOOKS
WatchList::WatchList() : limits_(watch_list_detail::limits_of_new_lists().value_or(kDefaultLimits)) {}

void WatchList::SetLimitsOfNewLists(std::optional<Limits> limits) { watch_list_detail::limits_of_new_lists() = limits; }
#else
WatchList::WatchList() : limits_(kDefaultLimits) {}
#endif

std::optional<PropertyPath> WatchList::AnnouncedPattern(std::wstring_view text) {
  const settings_lite::PropertyPath parsed(text);
  // Checked on the light parse, before the full PropertyPath is built, so that an unknown scheme
  // never gets that far.
  if (!IsCachedAndWatchedType(KnownStoreType(parsed.getScheme()))) return std::nullopt;
  PropertyPath pattern(parsed);
  if (!pattern.IsValid()) return std::nullopt;
  return pattern;
}

// The result holds views, so it is usable only while the path lives.
WatchList::Parts WatchList::parts_of(const PropertyPath& path) {
  return Parts{static_cast<std::uint32_t>(path.GetStoreType()), path.getStore(), path.getSection(), path.getKey()};
}

// Must ignore case exactly as PartsEqual does: parts that compare equal need equal hashes, or
// look-ups would miss them.
std::size_t WatchList::PartsHash::operator()(const Parts& parts) const noexcept {
  using watch_list_detail::combine;
  const CiHash name_hash;
  std::size_t hash = parts.type;
  hash = combine(hash, name_hash(parts.store));
  hash = combine(hash, name_hash(parts.section));
  return combine(hash, name_hash(parts.key));
}

bool WatchList::PartsEqual::same(const Parts& left, const Parts& right) {
  const CiEqual same_name;
  return left.type == right.type && same_name(left.store, right.store) && same_name(left.section, right.section) &&
         same_name(left.key, right.key);
}

void WatchList::AddOwn(const PropertyPath& pattern) {
  std::unique_lock guard(lock_);
  if (std::find(own_.begin(), own_.end(), pattern) == own_.end()) own_.push_back(pattern);
}

// The count is tested before the new path is added, hence "<"; the characters already include it,
// hence "<=". With 262,128 of 262,144 used, a path of 16 fits and one of 17 does not.
bool WatchList::FitsPeer(const PeerPatterns& kept, std::size_t size) const {
  return kept.ordered.size() < limits_.paths_per_peer && kept.characters + size <= limits_.characters_per_peer;
}

bool WatchList::FitsShared(const Usage& account, std::size_t size) const {
  return account.paths < limits_.paths_per_account && account.characters + size <= limits_.characters_per_account &&
         announced_paths_ < limits_.paths_in_all && announced_characters_ + size <= limits_.characters_in_all;
}

// The caller holds the lock exclusively. Waiting peers are always in refused_ as well.
void WatchList::NoteRefusal(Peer peer, bool waits, Added& result) {
  result.waits_for_room = waits;
  result.first_refusal = refused_.insert(peer).second;
  if (waits) waiting_.insert(peer);
}

WatchList::Added WatchList::AddAnnounced(Peer peer, const std::vector<PropertyPath>& patterns, const Account& account) {
  Added result;
  bool waits = false;
  std::unique_lock guard(lock_);
  const auto [entry, made] = peers_.try_emplace(peer);
  PeerPatterns& kept = entry->second;
  if (made) kept.account = account;
  Usage& shared = accounts_[kept.account];
  for (const PropertyPath& pattern : patterns) {
    // Comes before the bounds, so that repeating a known pattern is no refusal even when the peer
    // is full.
    if (kept.index.contains(parts_of(pattern))) {
      ++result.known;
      continue;
    }
    const std::size_t size = pattern.getRawText().size();
    if (!FitsPeer(kept, size)) {
      ++result.over_limit;
      // Goes on instead of stopping, as a later, shorter pattern may still fit.
      continue;
    }
    if (!FitsShared(shared, size)) {
      ++result.over_limit;
      waits = true;
      continue;
    }
    // The index keeps a pointer to the element; growing a deque at its end does not move existing
    // elements.
    kept.index.insert(&kept.ordered.emplace_back(pattern));
    kept.characters += size;
    shared.paths += 1;
    shared.characters += size;
    ++announced_paths_;
    announced_characters_ += size;
    ++result.added;
  }
  if (result.over_limit != 0) NoteRefusal(peer, waits, result);
  // Removes the entries made above if nothing was taken. The account goes first, because kept is
  // part of the peer's entry.
  if (shared.paths == 0) accounts_.erase(kept.account);
  if (kept.ordered.empty()) peers_.erase(entry);
  return result;
}

std::vector<WatchList::Peer> WatchList::ReleasePeer(Peer peer) {
  PeerPatterns released;  // freed outside the lock (declared before the guard)
  std::vector<Peer> recalled;
  std::unique_lock guard(lock_);
  // Done before the look-up, since a refused peer may hold no pattern and so have no entry.
  refused_.erase(peer);
  waiting_.erase(peer);
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return recalled;
  announced_paths_ -= found->second.ordered.size();
  announced_characters_ -= found->second.characters;
  // Found without a check: a peer with patterns always has an account entry.
  const auto account = accounts_.find(found->second.account);
  account->second.paths -= found->second.ordered.size();
  account->second.characters -= found->second.characters;
  if (account->second.paths == 0) accounts_.erase(account);
  released = std::move(found->second);
  peers_.erase(found);
  recalled.assign(waiting_.begin(), waiting_.end());
  // Their next refusal counts as a first one again.
  for (Peer waiting : waiting_) refused_.erase(waiting);
  waiting_.clear();
  return recalled;
}

// A kept pattern names a store, a section or one value: those are the three levels to look up.
bool WatchList::PeerMatches(const PeerPatterns& patterns, const PropertyPath& path) {
  Parts level = parts_of(path);
  const std::wstring_view section = level.section;
  const std::wstring_view key = level.key;
  level.section = {};
  level.key = {};
  if (patterns.index.contains(level)) return true;
  if (section.empty()) return false;
  level.section = section;
  if (patterns.index.contains(level)) return true;
  if (key.empty()) return false;
  level.key = key;
  return patterns.index.contains(level);
}

bool WatchList::Matches(const PropertyPath& path) const {
  std::shared_lock guard(lock_);
  for (const auto& [peer, patterns] : peers_)
    if (PeerMatches(patterns, path)) return true;
  return std::any_of(own_.begin(), own_.end(), [&](const PropertyPath& pattern) { return pattern.Matches(path); });
}

bool WatchList::Empty() const {
  std::shared_lock guard(lock_);
  return own_.empty() && peers_.empty();
}

std::vector<PropertyPath> WatchList::Copy() const {
  std::shared_lock guard(lock_);
  std::vector<PropertyPath> copy = own_;
  // Compares the exact text, unlike a peer's index: patterns of two peers that differ only in case
  // are both listed.
  std::set<std::pair<StoreType, std::wstring>> listed;
  for (const PropertyPath& path : own_) listed.emplace(path.GetStoreType(), path.getRawText());
  for (const auto& [peer, patterns] : peers_)
    for (const PropertyPath& path : patterns.ordered)
      if (listed.emplace(path.GetStoreType(), path.getRawText()).second) copy.push_back(path);
  return copy;
}

#if QEL_TEST_HOOKS
std::size_t WatchList::AnnouncedCount() const {
  std::shared_lock guard(lock_);
  return announced_paths_;
}

std::size_t WatchList::AnnouncedCount(Peer peer) const {
  std::shared_lock guard(lock_);
  const auto found = peers_.find(peer);
  return found == peers_.end() ? 0 : found->second.ordered.size();
}

std::size_t WatchList::WaitingCount() const {
  std::shared_lock guard(lock_);
  return waiting_.size();
}
#endif

}  // namespace qel::settings
