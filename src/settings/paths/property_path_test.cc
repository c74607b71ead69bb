/*
 * Tests parsing, composing, copying, matching and rewriting of property paths, mostly with tables
 * whose current row is named by SCOPED_TRACE when a check fails. Expected errors are turned into
 * numbers by property_error_code, and log captures are opened before the paths are built, because
 * the constructor itself can warn. A seeded random test then checks that valid composed texts
 * parse back to the same parts.
 */
#include "settings/paths/property_path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "root/text.h"
#include "settings/property_error.h"

namespace qel::settings {
namespace {

// Returns 0 when fn throws nothing, so a test that expects 4317 or 13 also fails if the error is
// missing. An exception of another type is not caught here and fails the calling test.
template <typename Fn>
std::int32_t property_error_code(Fn&& fn) {
  try {
    fn();
  } catch (const exceptions::property_error& e) {
    return e.code();
  }
  return 0;
}

// The expected parts are those left after composing, not the raw split of the input. The pointers
// are compared by content, since the other side of each check is a std::wstring or a view.
struct parse_case {
  const wchar_t* input;
  const wchar_t* text;  // the composed text
  StoreType type;
  const wchar_t* store;
  const wchar_t* section;
  const wchar_t* key;
  bool valid;
};

TEST(PropertyPath, ParsesComposesAndTypesTheTable) {
  // The old schemes "bexalcfg" and "bexaldef" are rows of their own because they must give the
  // same types as "wzcfg" and "wzdef". Parsing alone does not rename them. "WZCFG" shows that the
  // scheme lookup is case-sensitive, although matching ignores case in the other parts.
  const parse_case cases[] = {
      {L"wzcfg://settings/Common/PropertyCommunity", L"wzcfg://settings/Common/PropertyCommunity", StoreType::Config,
       L"settings", L"Common", L"PropertyCommunity", true},
      {L"wzcfg://settings/A/B/Key", L"wzcfg://settings/A/B/Key", StoreType::Config, L"settings", L"A/B", L"Key", true},
      {L"wzcfg://settings/Common", L"wzcfg://settings/Common", StoreType::Config, L"settings", L"Common", L"", true},
      {L"wzcfg://settings", L"wzcfg://settings", StoreType::Config, L"settings", L"", L"", true},
      {L"wzcfg://settings/", L"wzcfg://settings", StoreType::Config, L"settings", L"", L"", true},
      {L"wzcfg://settings//Key", L"wzcfg://settings", StoreType::Config, L"settings", L"", L"", true},
      {L"wzcfg://settings/Common/", L"wzcfg://settings/Common", StoreType::Config, L"settings", L"Common", L"", true},
      // A key-less section holding "/" keeps its trailing "/" (see compose).
      {L"wzcfg://settings/A/B/", L"wzcfg://settings/A/B/", StoreType::Config, L"settings", L"A/B", L"", true},
      {L"wzdef://config/common/VersionType", L"wzdef://config/common/VersionType", StoreType::Defaults, L"config",
       L"common", L"VersionType", true},
      {L"registry://LocalMachine/Software/X", L"registry://LocalMachine/Software/X", StoreType::Registry,
       L"LocalMachine", L"Software", L"X", true},
      {L"mem://m/s/k", L"mem://m/s/k", StoreType::Memory, L"m", L"s", L"k", true},
      {L"rescfg://r/s/k", L"rescfg://r/s/k", StoreType::ResConfig, L"r", L"s", L"k", true},
      {L"bexalcfg://bexal5/Common/Key", L"bexalcfg://bexal5/Common/Key", StoreType::Config, L"bexal5", L"Common",
       L"Key", true},
      {L"bexaldef://config", L"bexaldef://config", StoreType::Defaults, L"config", L"", L"", true},
      {L"wzcfg://", L"wzcfg://", StoreType::Config, L"", L"", L"", false},
      {L"wzcfg:///Common/Key", L"wzcfg://", StoreType::Config, L"", L"", L"", false},
      {L"WZCFG://settings/Common/Key", L"WZCFG://settings/Common/Key", StoreType::Unknown, L"settings", L"Common",
       L"Key", false},
      {L"settings/Common/Key", L"settings/Common/Key://", StoreType::Unknown, L"", L"", L"", false},
      {L"", L"://", StoreType::Unknown, L"", L"", L"", false},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.input));
    const PropertyPath path(c.input);
    // The raw text is checked for invalid rows too, since getRawText works where GetText throws.
    EXPECT_EQ(path.getRawText(), c.text);
    EXPECT_EQ(path.GetStoreType(), c.type);
    EXPECT_EQ(path.getStore(), c.store);
    EXPECT_EQ(path.getSection(), c.section);
    EXPECT_EQ(path.getKey(), c.key);
    EXPECT_EQ(path.IsValid(), c.valid);
    // Validity is checked in two ways for the same object, so IsValid and GetText cannot come to
    // disagree unnoticed.
    if (c.valid) {
      EXPECT_EQ(path.GetText(), c.text);
    } else {
      EXPECT_EQ(property_error_code([&] { path.GetText(); }), 4317);
    }
  }
}

TEST(PropertyPath, InvalidTextIsAPropertyErrorWithItsMessage) {
  const PropertyPath path(L"WZCFG://settings/Common/Key");
  try {
    path.GetText();
    // Reached only if GetText returns. FAIL records the failure and returns from the test, so the
    // handler below does not hide it.
    FAIL();
  } catch (const exceptions::error& e) {  // a property_error is a qel::exceptions::error
    EXPECT_EQ(e.code(), 4317);
    // The message is thrown as a wide literal and read back as narrow text through what().
    EXPECT_STREQ(e.what(), "Path is not valid");
  }
}

TEST(PropertyPath, UnknownSchemeWarnsOncePerParse) {
  // An empty list means that the parse must log nothing at all.
  struct warning_case {
    const wchar_t* input;
    std::vector<std::string> warnings;
  };
  const warning_case cases[] = {
      {L"WZCFG://settings/Common/Key", {"using unknown schema WZCFG"}},
      {L"", {"using unknown schema "}},
      {L"settings/Common/Key", {"using unknown schema settings/Common/Key"}},
      {L"wzcfg://settings/Common/Key", {}},
      {L"bexaldef://config/Common/Key", {}},
  };
  for (const warning_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.input));
    // The capture must exist before the path, because the warning comes from the constructor.
    log::test::log_capture capture;
    const PropertyPath path(c.input);
    EXPECT_EQ(capture.messages("warning", "settings"), c.warnings);
    // The line above looks at one level and channel; this total catches a stray record on another.
    EXPECT_EQ(capture.records().size(), c.warnings.size());
  }
}

TEST(PropertyPath, PartsConstructorComposesWithTheSchemeOfTheType) {
  const PropertyPath path(StoreType::Defaults, L"config", L"Common", L"DumpReporting");
  EXPECT_EQ(path.GetText(), L"wzdef://config/Common/DumpReporting");
  EXPECT_EQ(path.GetStoreType(), StoreType::Defaults);
  // A key given without a section is dropped without an error, leaving just scheme and store.
  const PropertyPath keyless_section(StoreType::Config, L"settings", L"", L"Key");
  EXPECT_EQ(keyless_section.GetText(), L"wzcfg://settings");
  EXPECT_EQ(keyless_section.getKey(), L"");
  // The scheme name is looked up while the base class is being initialised, so no path object
  // exists when this throws.
  EXPECT_EQ(property_error_code([] { PropertyPath(StoreType::IniFile, L"file.ini", L"s", L"k"); }), 13);
  // The lite path carries no store type. The conversion has to find it from the scheme text
  // "registry".
  const settings_lite::PropertyPath lite(L"registry", L"CurrentUser", L"Software", L"Value");
  const PropertyPath from_lite(lite);
  EXPECT_EQ(from_lite.GetStoreType(), StoreType::Registry);
  EXPECT_EQ(from_lite.GetText(), L"registry://CurrentUser/Software/Value");
}

TEST(PropertyPath, ComposeKeepsTheStoreTypeAndMayUseItsOwnParts) {
  PropertyPath path(L"wzcfg://settings/Common/Key");
  // Swaps section and key through views into the very text that is replaced. It works because
  // compose finishes the new string before it gives up the old one.
  path.compose(path.getScheme(), path.getStore(), path.getKey(), path.getSection());
  EXPECT_EQ(path.GetText(), L"wzcfg://settings/Key/Common");
  path.compose(L"wzdef", path.getStore(), path.getSection(), path.getKey());
  EXPECT_EQ(path.GetStoreType(), StoreType::Config);  // the caller sets the type itself
  EXPECT_EQ(path.getScheme(), L"wzdef");
}

TEST(PropertyPath, SetPartsClampsEveryCount) {
  settings_lite::PropertyPath path(L"wzcfg://settings/Common/Key");
  // The scheme takes all 27 characters, so the store starts at the end and is empty despite its
  // length of 3.
  path.setParts(100, 3, 3);
  EXPECT_EQ(path.getScheme(), L"wzcfg://settings/Common/Key");
  EXPECT_EQ(path.getStore(), L"");
  // The scheme and "://" end at 8. The store asks for 100 characters, gets the remaining 19, and
  // leaves none for section and key.
  path.setParts(5, 100, 1);
  EXPECT_EQ(path.getStore(), L"settings/Common/Key");
  EXPECT_EQ(path.getSection(), L"");
  EXPECT_EQ(path.getKey(), L"");
  // A zero scheme length hides the store as well, although the text still holds one. Each call
  // starts again from the unchanged text, so the lengths of earlier calls have no effect.
  path.setParts(0, 8, 6);
  EXPECT_EQ(path.getStore(), L"");
  // A zero section length leaves the key empty too, though "Common/Key" follows the store in the
  // text.
  path.setParts(5, 8, 0);
  EXPECT_EQ(path.getSection(), L"");
  EXPECT_EQ(path.getKey(), L"");
}

TEST(PropertyPath, CopiesAndMovesAreIndependent) {
  // Short texts fit the string's own buffer, so a stale view would show at once.
  for (const wchar_t* text : {L"mem://a/b/c", L"wzcfg://settings/A Rather Long Section Name/And A Long Key Name"}) {
    SCOPED_TRACE(root::to_narrow(text));
    PropertyPath original(text);
    PropertyPath copy = original;
    // Rewriting the copy must leave the original alone; the next two checks would fail if they
    // shared text or views.
    copy.compose(L"wzdef", L"other", L"Section", L"Key");
    EXPECT_EQ(original.getRawText(), text);
    EXPECT_EQ(original.getStore(), PropertyPath(text).getStore());
    EXPECT_EQ(copy.GetText(), L"wzdef://other/Section/Key");
    // The copy now has the scheme "wzdef" but keeps the type it was copied with.
    EXPECT_EQ(copy.GetStoreType(), original.GetStoreType());

    PropertyPath assigned;
    assigned = original;
    // From here on copy is a moved-from object and is not read again; the same holds for moved
    // after the assignment below.
    PropertyPath moved(std::move(copy));
    EXPECT_EQ(moved.getSection(), L"Section");
    EXPECT_EQ(moved.getKey(), L"Key");
    PropertyPath move_assigned;
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.getStore(), L"other");
    // The source is changed after the assignment, so a view in assigned that still pointed into it
    // would show up in the checks that follow.
    original.compose(L"mem", L"x", L"y", L"z");
    EXPECT_EQ(assigned.getRawText(), text);
    EXPECT_EQ(assigned.getKey(), PropertyPath(text).getKey());
    // Every view lies inside the object's own text.
    for (std::wstring_view part :
         {assigned.getScheme(), assigned.getStore(), assigned.getSection(), assigned.getKey()}) {
      // A default view has a null data pointer, which lies in no text, so empty parts are left out
      // of the range check.
      if (part.empty()) continue;
      EXPECT_GE(part.data(), assigned.getRawText().data());
      EXPECT_LE(part.data() + part.size(), assigned.getRawText().data() + assigned.getRawText().size());
    }
  }
}

// Used in both directions: the filter is the object in the Matches test and the argument in the
// IsMatchedBy test.
struct match_case {
  const wchar_t* filter;
  const wchar_t* path;
  bool matches;
};

TEST(PropertyPath, MatchesUsesTheFilterPartsIgnoringCase) {
  const match_case cases[] = {
      {L"wzcfg://settings", L"wzcfg://Settings/Common/Key", true},
      {L"wzcfg://settings", L"wzdef://settings/Common/Key", false},
      {L"wzdef://config/common", L"wzdef://config/Common/VersionType", true},
      {L"wzdef://config/common/versiontype", L"wzdef://CONFIG/Common/VersionType", true},
      {L"wzdef://config/Common/Other", L"wzdef://config/Common/VersionType", false},
      {L"wzdef://config/Commo", L"wzdef://config/Common/VersionType", false},
      {L"wzcfg://", L"wzcfg://anything/at/all", true},
      // A filter of store type 0 with empty parts matches everything.
      {L"", L"registry://LocalMachine/Software/X", true},
      {L"unknown://settings", L"wzcfg://SETTINGS/Common", true},
      {L"unknown://settings", L"wzcfg://other/Common", false},
  };
  // Takes in the warnings that the filters with unknown schemes cause; nothing here examines them.
  log::test::log_capture quiet;
  for (const match_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(std::wstring(c.filter) + L" ~ " + c.path));
    EXPECT_EQ(PropertyPath(c.filter).Matches(PropertyPath(c.path)), c.matches);
  }
}

TEST(PropertyPath, IsMatchedByNeedsAValidPattern) {
  const match_case cases[] = {
      // {pattern, path, matches}
      {L"wzcfg://settings", L"wzcfg://SETTINGS/Common/Key", true},
      {L"wzcfg://settings/common", L"wzcfg://settings/Common", true},
      {L"wzcfg://settings/common", L"wzcfg://settings/Common/Key", true},
      {L"wzcfg://settings/common/key", L"wzcfg://settings/Common/Key", true},
      {L"wzcfg://settings/common/other", L"wzcfg://settings/Common/Key", false},
      {L"wzcfg://settings/Common", L"wzcfg://settings/Other/Key", false},
      {L"wzcfg://settings", L"wzdef://settings/Common/Key", false},
      {L"wzcfg://settings", L"wzcfg://other/Common/Key", false},
  };
  for (const match_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(std::wstring(c.filter) + L" ~ " + c.path));
    EXPECT_EQ(PropertyPath(c.path).IsMatchedBy(PropertyPath(c.filter)), c.matches);
  }
  const PropertyPath path(L"wzcfg://settings/Common/Key");
  EXPECT_EQ(property_error_code([&] { path.IsMatchedBy(PropertyPath(L"wzcfg://")); }), 4317);
}

// The warnings are compared as a whole list, so their order counts as well as their text.
struct rewrite_case {
  const wchar_t* input;
  const wchar_t* output;
  StoreType type;
  std::vector<std::string> warnings;
};

// The second row shows the order of the steps: the first warning still quotes "bexal5", while the
// second already quotes "settings" under the old scheme. Changing the order of the steps would
// change both messages.
TEST(PropertyPath, ReplaceCompanySpecificPathRewritesAndWarnsOnWhitelabel) {
  const rewrite_case cases[] = {
      {L"wzcfg://bexal5/Common/Key",
       L"wzcfg://settings/Common/Key",
       StoreType::Config,
       {"Attempted to use company-specific property path: wzcfg://bexal5/Common/Key. Please update 'bexal5' to "
        "'settings"}},
      {L"bexalcfg://bexal5/Common/Key",
       L"wzcfg://settings/Common/Key",
       StoreType::Config,
       {"Attempted to use company-specific property path: bexalcfg://bexal5/Common/Key. Please update 'bexal5' to "
        "'settings",
        "Attempted to use company-specific property schema: bexalcfg://settings/Common/Key. Please update it to "
        "wzcfg://"}},
      {L"bexaldef://config/Common/VersionType",
       L"wzdef://config/Common/VersionType",
       StoreType::Defaults,
       {"Attempted to use company-specific property schema: bexaldef://config/Common/VersionType. Please update it "
        "to wzdef://"}},
      // Only a type-1 store "bexal5" is renamed, and only exactly that spelling.
      {L"wzdef://bexal5/Common/Key", L"wzdef://bexal5/Common/Key", StoreType::Defaults, {}},
      {L"wzcfg://Bexal5/Common/Key", L"wzcfg://Bexal5/Common/Key", StoreType::Config, {}},
      {L"wzcfg://settings/Common/Key", L"wzcfg://settings/Common/Key", StoreType::Config, {}},
  };
  for (const rewrite_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.input));
    // Opened before parsing, so the total below also proves that the old schemes cause no
    // unknown-scheme warning in the constructor.
    log::test::log_capture capture;
    PropertyPath path(c.input);
    ReplaceCompanySpecificPath(path);
    EXPECT_EQ(path.GetText(), c.output);
    // The rewrite does not set the type, so this holds because the old scheme already gave the
    // expected one.
    EXPECT_EQ(path.GetStoreType(), c.type);
    EXPECT_EQ(capture.messages("warning", "whitelabel"), c.warnings);
    EXPECT_EQ(capture.records().size(), c.warnings.size());
  }
}

// The type is known from the old scheme, but there is no store. The store step is passed over, and
// the scheme step throws when it asks for the text to put in its warning.
TEST(PropertyPath, RewritingAnOldSchemeWithoutStoreIsAnInvalidPath) {
  PropertyPath path(L"bexalcfg://");
  EXPECT_EQ(property_error_code([&] { ReplaceCompanySpecificPath(path); }), 4317);
}

// Random texts over the characters that matter to the parser: never a crash (this runs under
// the sanitizers), and a text that GetText gives parses back to the same parts.
TEST(PropertyPath, RandomTextsParseBackToTheirParts) {
  // Two of the 11 characters are ":" and "/", so separators are frequent and turn up doubled, at
  // the ends and inside parts.
  const std::wstring alphabet = L":/abwzcfgde";
  // The fixed prefixes make valid paths common; the empty one leaves the whole text to chance and
  // mostly tests invalid input.
  const std::wstring prefixes[] = {L"", L"wzcfg://", L"wzdef://", L"mem://", L"bexalcfg://"};
  // The seed is fixed and the standard defines the generator's sequence, so a failing text comes
  // up again on the next run. Plain remainders are used below because the standard distributions
  // may differ between libraries.
  std::mt19937 random(20261217);
  log::test::log_capture quiet;  // unknown schemes warn
  for (int i = 0; i < 20000; ++i) {
    std::wstring text = prefixes[random() % std::size(prefixes)];
    // Gives 0 to 13 characters, so a prefix can also stand alone.
    const std::size_t length = random() % 14;
    for (std::size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(root::to_narrow(text));
    const PropertyPath path(text);
    std::wstring composed;
    try {
      composed = path.GetText();
    } catch (const exceptions::property_error& e) {
      ASSERT_EQ(e.code(), 4317);
      ASSERT_FALSE(path.IsValid());
      // An invalid path has no text from GetText to parse back, so it ends here once error code
      // and IsValid agree.
      continue;
    }
    const PropertyPath again(composed);
    ASSERT_EQ(again.getRawText(), composed);
    ASSERT_EQ(again.GetStoreType(), path.GetStoreType());
    ASSERT_EQ(again.getScheme(), path.getScheme());
    ASSERT_EQ(again.getStore(), path.getStore());
    ASSERT_EQ(again.getSection(), path.getSection());
    ASSERT_EQ(again.getKey(), path.getKey());
  }
}

// An empty name is accepted and gives the bare separator. The three constants belong to another
// file, and the test reads them after main has started, when they have been built.
TEST(SchemePrefix, IsTheNameAndTheSeparator) {
  EXPECT_EQ(detail::make_scheme_prefix(L"mem"), L"mem://");
  EXPECT_EQ(detail::make_scheme_prefix(L""), L"://");
  EXPECT_EQ(detail::config_scheme_prefix, L"wzcfg://");
  EXPECT_EQ(detail::defaults_scheme_prefix, L"wzdef://");
  EXPECT_EQ(detail::registry_scheme_prefix, L"registry://");
}

}  // namespace
}  // namespace qel::settings
