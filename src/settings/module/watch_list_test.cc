// The watch list: what an announcement may hold, matching by look-ups that agree with the path
// filter, one copy per peer, the bounds, and a peer's patterns released when it goes.
#include "settings/module/watch_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "root/text.h"

namespace qel::settings {
namespace {

std::vector<PropertyPath> Patterns(const std::vector<std::wstring>& texts) {
  std::vector<PropertyPath> patterns;
  for (const std::wstring& text : texts) {
    std::optional<PropertyPath> pattern = WatchList::AnnouncedPattern(text);
    EXPECT_TRUE(pattern.has_value()) << root::to_narrow(text);
    if (pattern) patterns.push_back(*pattern);
  }
  return patterns;
}

std::vector<std::wstring> Texts(const std::vector<PropertyPath>& paths) {
  std::vector<std::wstring> texts;
  for (const PropertyPath& path : paths) texts.push_back(path.getRawText());
  return texts;
}

// Only what WatchProperty would watch: a valid path (scheme, store, a key only below a section)
// of a watched store type. An empty or unknown text would match every path as a filter.
TEST(WatchList, AnAnnouncementHoldsOnlyValidPathsOfWatchedStores) {
  struct text_case {
    const wchar_t* text;
    bool taken;
  };
  const text_case cases[] = {
      {L"", false},
      {L"garbage", false},
      {L"wzcfg://", false},
      {L"wzcfg:///Section/Key", false},
      {L"nothing://store/Section", false},
      {L"registry://LocalMachine/Software", false},
      {L"wzcfg://settings", true},
      {L"wzcfg://settings/Common", true},
      {L"wzcfg://settings/Common/Key", true},
      {L"wzdef://config/A.B/Key", true},
      {L"mem://m", true},
      {L"rescfg://r/S", true},
      {L"bexalcfg://bexal5/Common", true},
  };
  log::test::log_capture log;
  for (const text_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.text));
    EXPECT_EQ(WatchList::AnnouncedPattern(c.text).has_value(), c.taken);
  }
  EXPECT_TRUE(log.messages().empty()) << "an unknown scheme is refused without a word";
}

// The look-ups find exactly what comparing the path with every pattern finds.
TEST(WatchList, MatchingAgreesWithThePathFilter) {
  const std::vector<std::wstring> announced = {L"wzcfg://settings", L"wzcfg://other/Common", L"wzcfg://third/A/B/Key",
                                               L"mem://m/S/K",      L"wzdef://config/X.Y",   L"rescfg://r/S/K"};
  const std::vector<std::wstring> changed = {L"wzcfg://settings/Any/Key",
                                             L"WZCFG://SETTINGS/x/y",
                                             L"wzdef://settings/Any/Key",
                                             L"wzcfg://other/common/K",
                                             L"wzcfg://other/Common2/K",
                                             L"wzcfg://other/A/Common",
                                             L"wzcfg://third/A/B/Key",
                                             L"wzcfg://third/a/b/KEY",
                                             L"wzcfg://third/A/B/Other",
                                             L"wzcfg://third/A/Key",
                                             L"mem://m/S/K",
                                             L"mem://m/S/K2",
                                             L"wzdef://config/X.Y/Z",
                                             L"wzdef://config/X/Y",
                                             L"rescfg://r/S/K",
                                             L"rescfg://r/S",
                                             L"wzcfg://settings",
                                             L"mem://n/S/K"};
  const std::vector<PropertyPath> patterns = Patterns(announced);
  WatchList list;
  list.AddAnnounced(42, patterns);
  for (const std::wstring& text : changed) {
    SCOPED_TRACE(root::to_narrow(text));
    const PropertyPath path(text);
    bool expected = false;
    for (const PropertyPath& pattern : patterns) expected = expected || pattern.Matches(path);
    EXPECT_EQ(list.Matches(path), expected);
  }
  // Names compare as the C runtime compares them, up to a terminator both share.
  const std::wstring with_terminator(L"mem://nul\0a/S", 13);
  list.AddAnnounced(42, Patterns({with_terminator}));
  const PropertyPath alike(std::wstring(L"mem://nul\0b/S/K", 15));
  EXPECT_TRUE(PropertyPath(with_terminator).Matches(alike));
  EXPECT_TRUE(list.Matches(alike));
  // This process's own patterns may be any filter: the plain comparison.
  list.AddOwn(PropertyPath(L"mem://"));
  EXPECT_TRUE(list.Matches(PropertyPath(L"mem://n/S/K")));
}

TEST(WatchList, EachPeerHoldsAPatternOnceAndListsInOrder) {
  WatchList list;
  list.AddOwn(PropertyPath(L"wzcfg://own/S"));
  list.AddOwn(PropertyPath(L"wzcfg://own/S"));
  const WatchList::Added first =
      list.AddAnnounced(7, Patterns({L"wzcfg://a/S", L"mem://b", L"wzcfg://A/s", L"wzcfg://own/S"}));
  EXPECT_EQ(first.added, 3u);
  EXPECT_EQ(first.known, 1u);
  EXPECT_EQ(list.AddAnnounced(7, Patterns({L"mem://b"})).known, 1u);
  EXPECT_EQ(list.AddAnnounced(3, Patterns({L"mem://b", L"mem://c"})).added, 2u);
  EXPECT_EQ(list.AnnouncedCount(), 5u);
  EXPECT_EQ(list.AnnouncedCount(7), 3u);
  // Own first, then by process id; a text listed before is left out.
  EXPECT_EQ(Texts(list.Copy()), (std::vector<std::wstring>{L"wzcfg://own/S", L"mem://b", L"mem://c", L"wzcfg://a/S"}));
}

TEST(WatchList, APeerHoldsWithinTheBoundsAndLetsGoWhenReleased) {
  // Paths and characters per peer, per account and in all.
  const WatchList::Limits limits{3, 40, 5, 1000, 5, 1000};
  WatchList list(limits);
  const auto added = list.AddAnnounced(1, Patterns({L"mem://a", L"mem://b", L"mem://c", L"mem://d", L"mem://e"}));
  EXPECT_EQ(added.added, 3u);
  EXPECT_EQ(added.over_limit, 2u);
  EXPECT_FALSE(list.Matches(PropertyPath(L"mem://d/S/K")));
  // The characters: 40 in all for one peer.
  EXPECT_EQ(list.AddAnnounced(2, Patterns({L"mem://" + std::wstring(30, L'x'), L"mem://" + std::wstring(10, L'y')}))
                .over_limit,
            1u);
  // Five in all, whoever announces them.
  EXPECT_EQ(list.AddAnnounced(3, Patterns({L"mem://p", L"mem://q"})).added, 1u);
  EXPECT_EQ(list.AnnouncedCount(), 5u);
  list.ReleasePeer(1);
  EXPECT_EQ(list.AnnouncedCount(), 2u);
  EXPECT_EQ(list.AnnouncedCount(1), 0u);
  EXPECT_FALSE(list.Matches(PropertyPath(L"mem://a/S/K")));
  EXPECT_EQ(list.AddAnnounced(3, Patterns({L"mem://q"})).added, 1u);
  list.ReleasePeer(2);
  list.ReleasePeer(3);
  list.ReleasePeer(99);  // nobody: nothing happens
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.AnnouncedCount(), 0u);
}

// A released peer gives its characters back to the shared budgets: four peers in turn, each
// announcing one path and released, while a peer of the same account holds one path of a budget
// that holds two. Were the characters kept, every later peer's paths would be refused once the
// budget had been spent.
TEST(WatchList, AReleasedPeersCharactersGoBackToTheSharedBudgets) {
  constexpr std::size_t kMany = 1000;
  constexpr std::size_t kTwoPaths = 16;  // "mem://p1" is 8
  struct case_t {
    const char* name;
    WatchList::Limits limits;  // paths and characters per peer, per account and in all
  };
  const case_t cases[] = {
      {"in all", {kMany, kMany, kMany, kMany, kMany, kTwoPaths}},
      {"per account", {kMany, kMany, kMany, kTwoPaths, kMany, kMany}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    WatchList list(c.limits);
    ASSERT_EQ(list.AddAnnounced(99, Patterns({L"mem://p0"}), "account").added, 1u);
    for (WatchList::Peer peer = 1; peer <= 4; ++peer) {
      const std::wstring text = L"mem://p" + std::to_wstring(peer);
      EXPECT_EQ(list.AddAnnounced(peer, Patterns({text}), "account").added, 1u) << "peer " << peer;
      EXPECT_TRUE(list.Matches(PropertyPath(text + L"/S/K")));
      list.ReleasePeer(peer);
    }
    EXPECT_EQ(list.AddAnnounced(5, Patterns({L"mem://p5", L"mem://p6"}), "account").over_limit, 1u)
        << "the budget still holds two";
  }
}

// An account holds at most its share of the total, whatever number of peers it runs; another
// account still has room. A peer refused for want of shared room is named once a release frees
// some (and no longer after); one refused by its own share is not; a released peer is forgotten.
TEST(WatchList, AnAccountHoldsItsShareAndPeersRefusedForRoomAreNamedWhenItFrees) {
  const WatchList::Limits limits{2, 1000, 3, 1000, 5, 1000};
  WatchList list(limits);
  EXPECT_EQ(list.AddAnnounced(1, Patterns({L"mem://a", L"mem://b"}), "one").added, 2u);
  const WatchList::Added second = list.AddAnnounced(2, Patterns({L"mem://c", L"mem://d"}), "one");
  EXPECT_EQ(second.added, 1u);
  EXPECT_EQ(second.over_limit, 1u);
  EXPECT_TRUE(second.waits_for_room);
  EXPECT_TRUE(second.first_refusal);
  EXPECT_FALSE(list.AddAnnounced(2, Patterns({L"mem://d"}), "one").first_refusal) << "reported once";
  // Another account: its own share, then the total.
  EXPECT_EQ(list.AddAnnounced(3, Patterns({L"mem://e", L"mem://f"}), "two").added, 2u);
  const WatchList::Added own_share = list.AddAnnounced(3, Patterns({L"mem://g"}), "two");
  EXPECT_EQ(own_share.over_limit, 1u);
  EXPECT_FALSE(own_share.waits_for_room) << "refused by its own share";
  EXPECT_TRUE(list.AddAnnounced(4, Patterns({L"mem://h"}), "two").waits_for_room) << "the total is full";
  EXPECT_EQ(list.AnnouncedCount(), 5u);
  EXPECT_EQ(list.WaitingCount(), 2u);

  EXPECT_EQ(list.ReleasePeer(1), (std::vector<WatchList::Peer>{2, 4}));
  EXPECT_EQ(list.WaitingCount(), 0u);
  EXPECT_EQ(list.AddAnnounced(2, Patterns({L"mem://d"}), "one").added, 1u) << "the room is taken";
  EXPECT_EQ(list.ReleasePeer(2), (std::vector<WatchList::Peer>{})) << "nobody waits";
  // A waiting peer that goes is not named.
  EXPECT_EQ(list.AddAnnounced(5, Patterns({L"mem://i", L"mem://j"}), "two").over_limit, 1u);
  EXPECT_EQ(list.AddAnnounced(6, Patterns({L"mem://k"}), "two").waits_for_room, true);
  EXPECT_EQ(list.ReleasePeer(6), (std::vector<WatchList::Peer>{}));
  EXPECT_EQ(list.ReleasePeer(3), (std::vector<WatchList::Peer>{5}));
}

// A process counts against the account of its first announcement, whatever a later one names,
// until it is released: only the account differs between the two announcements.
TEST(WatchList, AProcessCountsAgainstTheAccountOfItsFirstAnnouncement) {
  const WatchList::Limits limits{10, 1000, 2, 1000, 10, 1000};
  WatchList list(limits);
  EXPECT_EQ(list.AddAnnounced(1, Patterns({L"mem://a", L"mem://b"}), "first").added, 2u);
  const WatchList::Added later = list.AddAnnounced(1, Patterns({L"mem://c"}), "second");
  EXPECT_EQ(later.added, 0u) << "counted against the account named later";
  EXPECT_TRUE(later.waits_for_room);
  EXPECT_EQ(list.AddAnnounced(2, Patterns({L"mem://d", L"mem://e"}), "second").added, 2u)
      << "the second account's share is untouched";
  list.ReleasePeer(1);
  EXPECT_EQ(list.AddAnnounced(1, Patterns({L"mem://c"}), "third").added, 1u) << "released: a new first announcement";
}

// `count` distinct paths of the "mem" scheme, each of `length` characters, their keys beginning
// with `tag`.
std::vector<PropertyPath> PathsOf(std::size_t count, std::size_t length, const std::wstring& tag = L"K") {
  std::vector<std::wstring> texts;
  for (std::size_t n = 0; n < count; ++n) {
    std::wstring text = L"mem://m/S/" + tag + std::to_wstring(n) + L"_";
    text.append(length - text.size(), L'x');
    texts.push_back(std::move(text));
  }
  return Patterns(texts);
}

// The shares of the lists the settings module makes, at their defaults (the component README's
// table): 4,096 paths and 262,144 characters per process, 32,768 and 2,097,152 per account,
// 65,536 and 4,194,304 in all. Each bound takes exactly its amount and not one path or character
// more; a process refused by the shared room, not its own, waits for room.
TEST(WatchList, TheDefaultSharesHoldExactlyTheirAmount) {
  const std::vector<PropertyPath> short_paths = PathsOf(4'096, 16);
  const std::vector<PropertyPath> long_paths = PathsOf(2'048, 128);  // 262,144 characters
  // 16 characters short of a process's share: 262,128.
  std::vector<PropertyPath> nearly = PathsOf(2'047, 128);
  nearly.push_back(PathsOf(1, 112, L"N").front());
  const std::vector<PropertyPath> seventeen = PathsOf(1, 17, L"A");
  const std::vector<PropertyPath> sixteen = PathsOf(1, 16, L"B");
  // Taken: `count`; a refused path waits for room only when `waits`.
  const auto expect_added = [](const WatchList::Added& added, std::size_t count, bool waits) {
    EXPECT_EQ(added.added, count);
    EXPECT_EQ(added.waits_for_room, waits);
  };
  // One more character than is left is refused; exactly what is left is taken.
  const auto expect_last_characters = [&](WatchList& list, WatchList::Peer peer, const WatchList::Account& account,
                                          bool waits) {
    const WatchList::Added over = list.AddAnnounced(peer, seventeen, account);
    expect_added(over, 0, waits);
    EXPECT_EQ(over.over_limit, 1u);
    expect_added(list.AddAnnounced(peer, sixteen, account), 1, false);
  };
  {
    SCOPED_TRACE("per process, per account, and paths in all");
    WatchList list;  // as the settings module makes it
    std::vector<PropertyPath> too_many = short_paths;
    too_many.push_back(PathsOf(4'097, 16).back());
    const WatchList::Added paths = list.AddAnnounced(1, too_many, "a");
    expect_added(paths, 4'096, false);
    EXPECT_EQ(paths.over_limit, 1u) << "paths per process";
    expect_added(list.AddAnnounced(2, nearly, "b"), 2'048, false);
    expect_last_characters(list, 2, "b", false);  // characters per process
    // Eight processes of one account fill its 32,768 paths; a ninth waits for room.
    for (WatchList::Peer peer = 10; peer < 18; ++peer)
      expect_added(list.AddAnnounced(peer, short_paths, "c"), 4'096, false);
    expect_added(list.AddAnnounced(18, sixteen, "c"), 0, true);
    // Eight processes of another come 16 characters short of its 2,097,152; a ninth takes them.
    for (WatchList::Peer peer = 20; peer < 27; ++peer)
      expect_added(list.AddAnnounced(peer, long_paths, "d"), 2'048, false);
    expect_added(list.AddAnnounced(27, nearly, "d"), 2'048, false);
    expect_last_characters(list, 28, "d", true);
    // 4,096 + 2,049 + 32,768 + 16,385 so far: 10,238 paths are left in all.
    EXPECT_EQ(list.AnnouncedCount(), 55'298u);
    expect_added(list.AddAnnounced(30, short_paths, "e"), 4'096, false);
    expect_added(list.AddAnnounced(31, short_paths, "e"), 4'096, false);
    expect_added(list.AddAnnounced(32, PathsOf(2'046, 16), "e"), 2'046, false);
    EXPECT_EQ(list.AnnouncedCount(), 65'536u);
    expect_added(list.AddAnnounced(33, sixteen, "e"), 0, true);
    expect_added(list.AddAnnounced(34, sixteen, "f"), 0, true);
  }
  {
    SCOPED_TRACE("characters in all");
    WatchList list;
    // Two accounts' processes come 16 characters short of the 4,194,304; a third account's
    // process takes them.
    for (WatchList::Peer peer = 1; peer < 16; ++peer)
      expect_added(list.AddAnnounced(peer, long_paths, peer <= 8 ? "a" : "b"), 2'048, false);
    expect_added(list.AddAnnounced(16, nearly, "b"), 2'048, false);
    expect_last_characters(list, 17, "c", true);
    EXPECT_EQ(list.AnnouncedCount(), 32'769u);
  }
}

}  // namespace
}  // namespace qel::settings
