// The defaults: the built-in rows, typed look-ups that log a miss once, run-time changes and
// their effect on the read cache.
#include "settings/storage/defaults_map.h"

#include <gtest/gtest.h>

#include "log/testing/log_capture.h"
#include "settings/property_error.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Value;

// The map keeps a reference to the owner, so the owner must be declared first: members are built
// in order of declaration and destroyed in reverse. The fill runs once both exist.
struct Defaults {
  Defaults() { map.FillBuiltInDefaults(); }
  testing::TestDefaultsOwner owner;
  DefaultsMap map{owner};
};

TEST(DefaultsMap, BuiltInAccountDefaultsAreEmptyTexts) {
  Defaults d;
  for (const wchar_t* path : {L"wzcfg://settings/Common/AccountUID", L"wzcfg://settings/Common/AccountUserID"}) {
    // Starts with other text, so that an empty result shows the default was really written and not
    // just left alone.
    std::wstring text = L"unchanged";
    EXPECT_TRUE(d.map.GetDefault(PropertyPath(path), text));
    EXPECT_EQ(text, L"");
  }
}

// Look-ups ignore case, but the set of misses already logged compares the path text exactly. One
// missing path can therefore be logged once for each spelling used to ask for it.
TEST(DefaultsMap, AMissIsLoggedOncePerSpelling) {
  Defaults d;
  log::test::log_capture capture;
  std::wstring text = L"kept";
  EXPECT_FALSE(d.map.GetDefault(PropertyPath(L"wzcfg://settings/Common/Nothing"), text));
  EXPECT_FALSE(d.map.GetDefault(PropertyPath(L"wzcfg://settings/Common/Nothing"), text));
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(capture.messages("debug", "settings"),
            (std::vector<std::string>{"Property 'wzcfg://settings/Common/Nothing' has no entry in defaults map."}));
  std::int32_t number = 9;
  // A new spelling of the same path brings the count to two. The numeric overload shares the set
  // with the text one.
  EXPECT_FALSE(d.map.GetDefault(PropertyPath(L"wzcfg://settings/COMMON/nothing"), number));
  EXPECT_EQ(number, 9);
  EXPECT_EQ(capture.messages("debug", "settings").size(), 2u);
  ASSERT_EQ(d.map.SetDefault(PropertyPath(L"wzcfg://settings/Common/Nothing"), L"5"), 0u);
  EXPECT_TRUE(d.map.GetDefault(PropertyPath(L"wzcfg://settings/COMMON/nothing"), number));
  EXPECT_EQ(number, 5);
  EXPECT_EQ(d.map.RemoveDefault(PropertyPath(L"wzcfg://settings/Common/Nothing")), 0u);
  EXPECT_FALSE(d.map.GetDefault(PropertyPath(L"wzcfg://settings/Common/Nothing"), number));
  // Setting and removing the default does not clear the set of logged misses, so a path that goes
  // missing again stays quiet.
  EXPECT_EQ(capture.messages("debug", "settings").size(), 2u);  // that spelling was reported before
}

TEST(DefaultsMap, SetReplacesAndAddFailsTwice) {
  Defaults d;
  const PropertyPath path(L"wzdef://config/Common/Limit");
  EXPECT_EQ(d.map.SetDefault(path, L"15000"), 0u);
  std::int32_t number = 0;
  ASSERT_TRUE(d.map.GetDefault(path, number));
  EXPECT_EQ(number, 15000);
  // Set replaces what is there and says so with 183, whereas AddDefault refuses a second entry.
  EXPECT_EQ(d.map.SetDefault(path, L"Auto"), 183u);
  std::wstring text;
  ASSERT_TRUE(d.map.GetDefault(path, text));
  EXPECT_EQ(text, L"Auto");
  log::test::log_capture quiet;
  std::int64_t wide_number = 3;
  // The conversion error is caught inside the look-up and counts as a miss. The output is assigned
  // only after a successful conversion, so it keeps its 3.
  EXPECT_FALSE(d.map.GetDefault(path, wide_number));  // a word is no number
  EXPECT_EQ(wide_number, 3);

  d.map.AddDefault(L"wzdef://config/Common/Once", L"first");
  try {
    // Differs from the first path only in case, which makes it a duplicate. The failed add leaves
    // the first text in place, as the look-up below shows.
    d.map.AddDefault(L"wzdef://config/COMMON/once", L"second");
    ADD_FAILURE() << "no error";
  } catch (const exceptions::property_error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "attempted to add a default twice");
  }
  ASSERT_TRUE(d.map.GetDefault(PropertyPath(L"wzdef://config/Common/Once"), text));
  EXPECT_EQ(text, L"first");
  EXPECT_EQ(d.map.RemoveDefault(PropertyPath(L"wzdef://config/Common/Once")), 0u);
  EXPECT_EQ(d.map.RemoveDefault(PropertyPath(L"wzdef://config/Common/Once")), 1168u);
}

// Plug-in rows go through the same AddDefault as the built-in ones, so an old spelling is
// rewritten before it is stored and the default is found under the current path.
TEST(DefaultsMap, OldSpellingsAndPluginDefaults) {
  testing::TestDefaultsOwner owner;
  owner.plugin_defaults = std::make_shared<PluginDefaults>(PluginDefaults{{L"bexalcfg://bexal5/Common/Plugin", L"7"}});
  DefaultsMap map(owner);
  {
    log::test::log_capture quiet;  // the old spelling is warned about
    map.FillBuiltInDefaults();
  }
  std::int64_t number = 0;
  EXPECT_TRUE(map.GetDefault(PropertyPath(L"wzcfg://settings/Common/Plugin"), number));
  EXPECT_EQ(number, 7);

  testing::TestDefaultsOwner duplicate_owner;
  duplicate_owner.plugin_defaults =
      std::make_shared<PluginDefaults>(PluginDefaults{{L"wzcfg://settings/Common/AccountUID", L"x"}});
  DefaultsMap duplicate(duplicate_owner);
  // The built-in rows go in first, so the plug-in row for the same path is the second add and the
  // fill fails.
  EXPECT_THROW(duplicate.FillBuiltInDefaults(), exceptions::property_error);
}

// Reading the path text for the miss log is what raises 4317. That happens outside the look-up's
// try block, so the error reaches the caller and is not turned into false.
TEST(DefaultsMap, InvalidPathWithoutDefaultFails) {
  Defaults d;
  std::wstring text;
  try {
    d.map.GetDefault(PropertyPath(L"wzcfg:///Common/Key"), text);
    ADD_FAILURE() << "no error";
  } catch (const exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 4317);
  }
}

// Three cached entries differ only in where they came from: a default, the store, or a failed
// look-up. That source tag decides whether a change of default may touch the entry.
TEST(DefaultsMap, ChangesReachTheReadCache) {
  Defaults d;
  d.owner.cache = std::make_unique<PropertyCache>();
  PropertyCache& cache = *d.owner.cache;
  const PropertyPath from_default(L"wzcfg://settings/Common/FromDefault");
  const PropertyPath from_store(L"wzcfg://settings/Common/FromStore");
  const PropertyPath missing(L"wzcfg://settings/Common/Missing");
  d.map.SetDefault(from_default, L"old");
  cache.Put(from_default, Value(std::wstring(L"old")), source_tag::defaults);
  cache.Put(from_store, Value(std::wstring(L"stored")), source_tag::store);
  // A cached miss has to be replaced when a default appears, or readers would go on being told
  // that there is no value.
  cache.Put(missing, std::nullopt, source_tag::not_found);
  EXPECT_EQ(d.map.SetDefault(from_default, L"new"), 183u);
  // Gives 0 because no default existed for this path; the value cached from the store plays no
  // part in the result.
  EXPECT_EQ(d.map.SetDefault(from_store, L"ignored"), 0u);
  EXPECT_EQ(d.map.SetDefault(missing, L"filled"), 0u);
  std::optional<Value> value;
  std::uint32_t tag = 0;
  ASSERT_EQ(cache.Get(from_default, value, tag), 0u);
  EXPECT_EQ(value, Value(std::wstring(L"new")));
  ASSERT_EQ(cache.Get(from_store, value, tag), 0u);
  // A stored value takes precedence over a default, so the new default must leave this entry as it
  // is.
  EXPECT_EQ(value, Value(std::wstring(L"stored")));
  ASSERT_EQ(cache.Get(missing, value, tag), 0u);
  EXPECT_EQ(value, Value(std::wstring(L"filled")));
  // The entry was tagged not_found before. With the new tag, later changes of the default reach it
  // as well.
  EXPECT_EQ(tag, source_tag::defaults);

  // A removed default is not served from the cache any more; a stored value stays.
  EXPECT_EQ(d.map.RemoveDefault(from_default), 0u);
  // Set refreshed this entry in place, but removal leaves no value to serve, so Get no longer
  // returns 0 and the next read has to go past the cache.
  EXPECT_EQ(cache.Get(from_default, value, tag), 3u);
  EXPECT_EQ(d.map.RemoveDefault(from_store), 0u);
  EXPECT_EQ(cache.Get(from_store, value, tag), 0u);
}

}  // namespace
}  // namespace qel::settings
