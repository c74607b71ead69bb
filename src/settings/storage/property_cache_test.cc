// The read cache: entries by case-insensitive path text, prefix erasure of stores, and the
// update rule that lets a more preferred source replace a cached result.
#include "settings/storage/property_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "root/text.h"
#include "sandbox.h"
#include "settings/property_error.h"
#include "settings/storage/keys.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Value;
using testing::shown_value;

// Builds a Value that holds text; shown_value prints such a value with the prefix 7, so L"v"
// appears as "7:v" in the expectations below.
Value CacheText(const wchar_t* text) { return Value(std::wstring(text)); }

// Folds the outcomes of Get into one comparable string. Code 3 gives "absent"; an entry that
// records a missing property gives "none tag 5"; an entry with text gives, for example, "7:v tag
// 2". The first two must stay apart: "absent" makes a reader ask the stores, "none" is already an
// answer.
std::string CachedState(const PropertyCache& cache, const wchar_t* path) {
  std::optional<Value> value;
  std::uint32_t tag = 0;
  if (cache.Get(PropertyPath(path), value, tag) == 3) return "absent";
  return (value ? shown_value(*value) : std::string("none")) + " tag " + std::to_string(tag);
}

// Checks the hash against a second implementation, written in Python, so python3 must be on the
// path of the machine that runs the test. Fixed values come first, then texts picked for their
// edge cases.
TEST(CiHash, AgreesWithPythonAndIgnoresCase) {
  EXPECT_EQ(ci_hash(L"Common"), 0x924c771ea879f994ull);
  EXPECT_EQ(ci_hash(L"COMMON"), 0x924c771ea879f994ull);
  // An empty text runs no round of the loop, so the result is the starting value, the same
  // constant the script assigns to h.
  EXPECT_EQ(ci_hash(L""), 0xcbf29ce484222325ull);
  // Only a to z fold to upper case. The accented pair must therefore hash as two different units,
  // the character above U+FFFF counts as two UTF-16 units, and the signs in the last text sit
  // right beside the letter ranges, where a bound that is off by one would show.
  const std::wstring texts[] = {L"wzcfg://settings/Common/AccountUID", L"a\u00e9\u00c9z", L"\U0001F600x", L"[`{@"};
  std::string lines;
  // One text per line, and the script prints one hash per line, so results match texts by position
  // alone. A text with a line break in it would shift all that follow.
  for (const auto& text : texts) lines += root::to_narrow(text) + "\n";
  const std::string script = test::write_file(test::sandbox_path("ci_hash.py"),
                                              "import sys\n"
                                              "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                              "    data = line.rstrip('\\n').encode('utf-16-le')\n"
                                              "    h = 0xcbf29ce484222325\n"
                                              "    for i in range(0, len(data), 2):\n"
                                              "        u = data[i] | data[i + 1] << 8\n"
                                              "        if 0x61 <= u <= 0x7a: u -= 32\n"
                                              "        h = ((h ^ u) * 0x100000001b3) & 0xffffffffffffffff\n"
                                              "    print(h)\n");
  int status = -1;
  const std::string output = test::run_command(
      "python3 " + script + " " + test::write_file(test::sandbox_path("ci_hash.txt"), lines), &status);
  ASSERT_EQ(status, 0);
  std::istringstream stream(output);
  for (const auto& text : texts) {
    SCOPED_TRACE(root::to_narrow(text));
    std::uint64_t expected = 0;
    // Stops the test when the script printed fewer numbers than there are texts; going on would
    // compare against a stale or zero value.
    ASSERT_TRUE(stream >> expected);
    EXPECT_EQ(ci_hash(text), expected);
  }
  // Equality has to ignore case just as the hash does, or two spellings of one path could land in
  // the same bucket and still count as different keys.
  EXPECT_TRUE(equal_no_case(L"Common", L"cOMMON"));
  EXPECT_FALSE(equal_no_case(L"Common", L"Commons"));
}

TEST(PropertyCache, GetPutAndCase) {
  PropertyCache cache;
  EXPECT_EQ(CachedState(cache, L"wzcfg://settings/Common/Key"), "absent");
  // A put without a value still makes an entry: it records that the property was looked for and
  // not found.
  cache.Put(PropertyPath(L"wzcfg://settings/Common/Key"), std::nullopt, 5);
  EXPECT_EQ(CachedState(cache, L"wzcfg://settings/Common/Key"), "none tag 5");
  // The other spelling finds the same entry, so the put replaces it instead of adding a second
  // one, and both value and tag change from none and 5 to v and 2.
  cache.Put(PropertyPath(L"wzcfg://SETTINGS/common/KEY"), CacheText(L"v"), 2);
  EXPECT_EQ(CachedState(cache, L"wzcfg://settings/Common/Key"), "7:v tag 2");
  cache.Clear();
  EXPECT_EQ(CachedState(cache, L"wzcfg://settings/Common/Key"), "absent");
}

TEST(PropertyCache, EraseOfAStoreRemovesEveryPathThatBeginsAlike) {
  PropertyCache cache;
  // The third store name merely begins like the first, and the last path differs in its scheme
  // alone. Together they show where a prefix match ends.
  const wchar_t* paths[] = {L"wzcfg://settings/Common/A", L"wzcfg://settings/Other/B", L"wzcfg://settings2/Common/C",
                            L"wzcfg://config/Common/D", L"wzdef://settings/Common/E"};
  for (const auto* path : paths) cache.Put(PropertyPath(path), CacheText(L"x"), 2);
  // This path names a key, so exactly one entry goes and its neighbours stay.
  cache.Erase(PropertyPath(L"wzcfg://settings/Common/A"));
  EXPECT_EQ(CachedState(cache, paths[0]), "absent");
  EXPECT_EQ(CachedState(cache, paths[1]), "7:x tag 2");
  cache.Erase(PropertyPath(L"wzcfg://SETTINGS"));
  for (const auto* path : {paths[1], paths[2]}) EXPECT_EQ(CachedState(cache, path), "absent") << path;
  for (const auto* path : {paths[3], paths[4]}) EXPECT_EQ(CachedState(cache, path), "7:x tag 2") << path;
}

// A read puts its result only while no change came after its store read: every Update, Erase and
// Clear moves the cache on, and a cache that replaces a dropped one never takes its generations.
TEST(PropertyCache, AResultReadBeforeAChangeIsNotPutAfterIt) {
  const PropertyPath path(L"wzcfg://settings/Common/Key");
  const PropertyPath other(L"wzcfg://settings/Common/Other");
  struct change_case {
    const char* name;
    std::function<void(PropertyCache&)> change;
  };
  const change_case cases[] = {
      {"update of another path",
       [&](PropertyCache& c) {
         // The other path is not cached and kind 0 announces nothing, so this update leaves no
         // visible trace except the new generation.
         PropertyCache::Update({0, other, CacheText(L"n"), 2, 1}, &c);
       }},
      {"update of the path",
       [&](PropertyCache& c) {
         // Update changes entries that exist but does not create one. That is why the path is
         // expected to be absent afterwards, not to hold n.
         PropertyCache::Update({0, path, CacheText(L"n"), 2, 1}, &c);
       }},
      {"erase", [&](PropertyCache& c) { c.Erase(other); }},
      {"clear", [](PropertyCache& c) { c.Clear(); }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyCache cache;
    // Stands for a reader that takes the generation, reads the store, and is overtaken by a change
    // before it can put its result.
    const std::uint64_t before = cache.Generation();
    c.change(cache);
    EXPECT_FALSE(cache.PutIfUnchanged(path, CacheText(L"old"), 2, before));
    EXPECT_EQ(CachedState(cache, L"wzcfg://settings/Common/Key"), "absent");
    // With a generation taken after the change the same put succeeds, so the refusal above came
    // from the old generation and not from the path.
    EXPECT_TRUE(cache.PutIfUnchanged(path, CacheText(L"new"), 2, cache.Generation()));
    EXPECT_EQ(CachedState(cache, L"wzcfg://settings/Common/Key"), "7:new tag 2");
  }
  // Reads and puts do not move it.
  PropertyCache cache;
  const std::uint64_t start = cache.Generation();
  CachedState(cache, L"wzcfg://settings/Common/Key");
  // A plain Put fills the cache without moving the generation; otherwise concurrent readers of
  // different paths would keep refusing each other's results.
  cache.Put(other, CacheText(L"x"), 2);
  EXPECT_TRUE(cache.PutIfUnchanged(path, CacheText(L"v"), 2, start));
  // Generations are not counted from a fixed start per cache. If they were, a reader that began
  // with the dropped cache could put its old result into this one.
  PropertyCache replacement;
  EXPECT_NE(replacement.Generation(), start);
  EXPECT_FALSE(replacement.PutIfUnchanged(path, CacheText(L"v"), 2, start));
}

// Anyone may name missing properties without end: past the bound the oldest missing entry goes.
// Values stay, and an entry that gets a value, or goes, leaves the missing ones' count.
TEST(PropertyCache, MissingEntriesAreBoundedOldestFirst) {
  PropertyCache cache(3);
  const auto key = [](int n) { return PropertyPath(L"wzcfg://s/S/K" + std::to_wstring(n)); };
  cache.Put(PropertyPath(L"wzcfg://s/S/Value"), CacheText(L"v"), source_tag::store);
  for (int n = 1; n <= 3; ++n) cache.Put(key(n), std::nullopt, source_tag::not_found);
  cache.Put(key(1), CacheText(L"found"), source_tag::store);  // no longer missing
  cache.Put(key(2), std::nullopt, source_tag::not_found);     // missing still: keeps its place
  // Trace with a bound of 3: K1 has left the missing ones, so they are K2, K3. K4 makes three, and
  // K5 makes four, so K2 is released although it was put again a moment ago.
  cache.Put(key(4), std::nullopt, source_tag::not_found);
  cache.Put(key(5), std::nullopt, source_tag::not_found);
  EXPECT_EQ(cache.MissingCount(), 3u);
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K2"), "absent");  // the oldest missing
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K3"), "none tag 5");
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K1"), "7:found tag 2");
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/Value"), "7:v tag 2");
  // Value, K1, K3, K4 and K5: the bound limits the missing entries alone, and the two with values
  // come on top.
  EXPECT_EQ(cache.Size(), 5u);
  // Erasing a missing entry must also take it out of the order list, which points at keys inside
  // the map and would otherwise keep a dangling pointer.
  cache.Erase(key(3));
  cache.Erase(PropertyPath(L"wzcfg://s/S"));  // every entry below the section
  EXPECT_EQ(cache.MissingCount(), 0u);
  EXPECT_EQ(cache.Size(), 0u);
  // Of the thousand puts just K998, K999 and K1000 remain.
  for (int n = 1; n <= 1000; ++n) cache.Put(key(n), std::nullopt, source_tag::not_found);
  EXPECT_EQ(cache.MissingCount(), 3u);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K998"), "none tag 5");
  cache.Clear();
  EXPECT_EQ(cache.MissingCount(), 0u);
}

// The shipped bound: 4,096 properties known to be missing; the 4,097th makes the oldest go.
TEST(PropertyCache, AtMost4096MissingPropertiesAreKeptByDefault) {
  PropertyCache cache;
  const auto key = [](int n) { return PropertyPath(L"wzcfg://s/S/K" + std::to_wstring(n)); };
  for (int n = 1; n <= 4096; ++n) cache.Put(key(n), std::nullopt, source_tag::not_found);
  EXPECT_EQ(cache.MissingCount(), 4096u);
  // This read does not renew the entry: K1 is still the one released by the next put, because the
  // order is that of insertion, not of last use.
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K1"), "none tag 5");
  cache.Put(key(4097), std::nullopt, source_tag::not_found);
  EXPECT_EQ(cache.MissingCount(), 4096u);
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K1"), "absent");
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K2"), "none tag 5");
  EXPECT_EQ(CachedState(cache, L"wzcfg://s/S/K4097"), "none tag 5");
}

TEST(PropertyCache, InvalidPathsFail) {
  PropertyCache cache;
  std::optional<Value> value;
  std::uint32_t tag = 0;
  // An unknown scheme, a path built from nothing, and a path whose store name is empty.
  const PropertyPath invalid[] = {PropertyPath(L"unknown://settings/Common/Key"), PropertyPath(),
                                  PropertyPath(L"wzcfg:///Common/Key")};
  for (const auto& path : invalid) {
    SCOPED_TRACE(root::to_narrow(path.getRawText()));
    for (const auto& operation :
         std::vector<std::function<void()>>{[&] { cache.Get(path, value, tag); },
                                            [&] { cache.Put(path, std::nullopt, 2); }, [&] { cache.Erase(path); }}) {
      try {
        operation();
        // Reached when the operation returned normally. The failure is recorded without leaving
        // the loop, so the remaining paths and operations still run.
        ADD_FAILURE() << "no error";
      } catch (const exceptions::property_error& e) {
        EXPECT_EQ(e.code(), 4317);
        EXPECT_STREQ(e.what(), "Path is not valid");
      }
    }
  }
}

// Prints an announcement as path, store type number, value and reread mark. "none" means the entry
// carries no value at all, whereas "empty" is a Value that holds nothing, as kind 1 announces it.
std::string ShownEntry(const std::optional<ChangeEntry>& entry) {
  if (!entry) return "no entry";
  return root::to_narrow(entry->path.getRawText()) + " type " +
         std::to_string(static_cast<std::uint32_t>(entry->type)) + " " +
         (entry->value ? shown_value(*entry->value) : std::string("none")) + (entry->reread ? " reread" : "");
}

TEST(PropertyCache, UpdateCases) {
  const wchar_t* key = L"wzcfg://settings/Common/Key";
  struct Case {
    const char* name;
    // The outer optional tells whether the path has an entry, the inner one whether that entry has
    // a value; the number is its source tag.
    std::optional<std::pair<std::optional<Value>, std::uint32_t>> cached;  // none: not cached
    PropertyChange change;
    std::string entry;
    std::string after;
  };
  const PropertyPath path(key);
  // Without an entry, the notification kind alone decides what is announced, and nothing is
  // cached. With one, the kind no longer matters: a larger tag than the cached one is ignored, an
  // equal or smaller one replaces the entry. An equal value is stored but not announced, and
  // equality crosses types: text "1" with tag 4 becomes the number 1 with tag 2. A removal drops
  // the entry and announces the old value with a reread, since a less preferred source may still
  // have one.
  const std::vector<Case> cases = {
      {"not cached, kind 0", std::nullopt, {0, path, CacheText(L"n"), 2, 1}, "no entry", "absent"},
      {"not cached, kind 1",
       std::nullopt,
       {1, path, CacheText(L"n"), 2, 1},
       "wzcfg://settings/Common/Key type 1 empty",
       "absent"},
      {"not cached, kind 2",
       std::nullopt,
       {2, path, CacheText(L"n"), 2, 1},
       "wzcfg://settings/Common/Key type 1 7:n reread",
       "absent"},
      {"not cached, kind 2 without value",
       std::nullopt,
       {2, path, std::nullopt, 2, 2},
       "wzcfg://settings/Common/Key type 1 none",
       "absent"},
      {"cached missing",
       std::pair{std::optional<Value>{}, 5u},
       {0, path, CacheText(L"n"), 4, 1},
       "wzcfg://settings/Common/Key type 1 7:n",
       "7:n tag 4"},
      {"less preferred source",
       std::pair{std::optional<Value>{CacheText(L"s")}, 2u},
       {0, path, CacheText(L"d"), 4, 1},
       "no entry",
       "7:s tag 2"},
      {"same value",
       std::pair{std::optional<Value>{CacheText(L"1")}, 4u},
       {2, path, Value(std::int32_t{1}), 2, 1},
       "no entry",
       "2:1 tag 2"},
      {"other value",
       std::pair{std::optional<Value>{CacheText(L"1")}, 4u},
       {0, path, CacheText(L"2"), 2, 0},
       "wzcfg://settings/Common/Key type 1 7:2",
       "7:2 tag 2"},
      {"equal tag",
       std::pair{std::optional<Value>{CacheText(L"1")}, 2u},
       {0, path, CacheText(L"2"), 2, 1},
       "wzcfg://settings/Common/Key type 1 7:2",
       "7:2 tag 2"},
      {"removal",
       std::pair{std::optional<Value>{CacheText(L"old")}, 2u},
       {2, path, std::nullopt, 2, 2},
       "wzcfg://settings/Common/Key type 1 7:old reread",
       "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyCache cache;
    if (c.cached) cache.Put(path, c.cached->first, c.cached->second);
    EXPECT_EQ(ShownEntry(PropertyCache::Update(c.change, &cache)), c.entry);
    EXPECT_EQ(CachedState(cache, key), c.after);
  }
  // With no cache at all, the update behaves as for a path that is not cached.
  EXPECT_EQ(ShownEntry(PropertyCache::Update({1, path, CacheText(L"n"), 2, 1}, nullptr)),
            "wzcfg://settings/Common/Key type 1 empty");
  EXPECT_EQ(ShownEntry(PropertyCache::makeEntry(3, path, CacheText(L"n"))), "no entry");
}

TEST(PropertyCache, RegistryPathsAreNeverCached) {
  PropertyCache cache;
  const PropertyPath path(L"registry://LocalMachine/Key/Value");
  EXPECT_FALSE(IsCachedAndWatchedType(path.GetStoreType()));
  EXPECT_EQ(ShownEntry(PropertyCache::Update({0, path, CacheText(L"v"), 2, 1}, &cache)), "no entry");
  // The path itself is valid, so Get reports a missing entry here instead of throwing as it does
  // for an unknown scheme.
  EXPECT_EQ(CachedState(cache, L"registry://LocalMachine/Key/Value"), "absent");
}

}  // namespace
}  // namespace qel::settings
