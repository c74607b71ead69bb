// The store server over real stores: ini and def files in the sandbox, a raw ini file, the
// registry, memory stores; the quote rule, caller buffers, the access log, conversions,
// deletes and listings, a store type without implementation and the stores' termination.
#include "settings/store_server/property_store_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/storage/property_cache.h"
#include "settings/storage/settings_lite.h"
#include "settings/storage/store_paths.h"
#include "settings/storage/testing/storage_testing.h"
#include "settings/testing/module_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Blob;
using settings_lite::StringList;
using settings_lite::Value;

// What a caller sees for an error without a code of its own: an unknown store type, or a text that
// does not parse as a number.
constexpr std::uint32_t kAllBits = 0xFFFFFFFF;

// Stands in for the module: it gives the server a front end with defaults, a switch for the access
// log and a read cache that a test can put in owner.cache.
class ServerOwner : public IStoreServerOwner {
 public:
  settings_lite::SettingsLite& GetFrontEnd() override { return owner.front_end; }
  bool LogsStoreAccess() const override { return logging; }
  void ApplyLocalChange(const PropertyPath& path, const std::optional<Value>& value) override {
    // Passes changes on under the store tag, so a cached entry is marked as a value from the store
    // after a write.
    PropertyCache::ApplyLocalChange(path, value, source_tag::store, owner.cache.get());
  }

  testing::TestDefaultsOwner owner;
  // Off at first; tests that look at access lines turn it on themselves.
  bool logging = false;
};

// Ignores the store's name and returns a new, empty map on each call. What a test writes can be
// read back only because the front end goes on using the accessor it was given.
std::shared_ptr<settings_accessor::AccessorBase> NewMapStore(std::wstring_view) {
  return std::make_shared<settings_accessor::MapAccessor>();
}

// A server over a front end whose ini, def and registry stores lie in the sandbox, while mem and
// rescfg are maps in memory.
class PropertyStoreServerTest : public testing::SandboxStores {
 protected:
  void SetUp() override {
    SandboxStores::SetUp();
    paths_ = std::make_unique<BexalStorePaths>(owner_.owner);
    FrontEnd().SetGenericAccessor(L"mem", NewMapStore);
    // With a map behind it, the rescfg store can be written, which the quote rule test needs in
    // order to plant its texts.
    FrontEnd().SetGenericAccessor(L"rescfg", NewMapStore);
    server_ = std::make_unique<PropertyStoreServer>(owner_);
  }
  void TearDown() override {
    // The server goes first: it refers to owner_, and its destructor waits for tasks that still
    // use the owner's stores.
    server_.reset();
    paths_.reset();
  }

  settings_lite::SettingsLite& FrontEnd() { return owner_.owner.front_end; }
  // Builds a request from a property path, with the physical path that the store paths give for
  // it, so the location in the log can be compared with theirs.
  StoreRequest Request(const wchar_t* text) {
    const PropertyPath path(text);
    return StoreRequest(path, paths_->GetPhysicalPath(path));
  }
  // A raw ini file is named by its location alone, with no property path. An empty key stands for
  // the whole section.
  StoreRequest RawIni(const wchar_t* section, const wchar_t* key) {
    return StoreRequest(StoreType::IniFile, RawIniPath(), section, key);
  }
  std::wstring RawIniPath() const { return ini_ + L"/raw.ini"; }
  // The log line of one store access, as the server writes it.
  static std::string Line(const char* result_and_operation, int type, const std::wstring& store_path,
                          const char* section, const char* key, const char* value = nullptr) {
    // The first argument spans two fields of the line, for example "3, Operation: read", because
    // the result and the operation stand next to each other.
    std::string line = std::string("[settings module] Property Store Access | Result: ") + result_and_operation +
                       ", StoreType: " + std::to_string(type) + ", StorePath: '" + root::to_narrow(store_path) +
                       "', Section: '" + section + "', Key: '" + key + "'";
    // Without a value the line ends after the key, as it does for a delete, a listing or a read
    // that found nothing.
    if (value != nullptr) line += std::string(", Value: ") + value;
    return line;
  }
  // Keeps only the access lines, in order, so other debug messages of the settings module do not
  // disturb the exact comparisons.
  static std::vector<std::string> AccessLines(const log::test::log_capture& capture) {
    std::vector<std::string> lines;
    for (const auto& message : capture.messages("debug", "settings"))
      if (message.find("Property Store Access") != std::string::npos) lines.push_back(message);
    return lines;
  }

  // Declared before the server, which keeps a reference to it, and therefore destroyed after it.
  ServerOwner owner_;
  std::unique_ptr<BexalStorePaths> paths_;
  std::unique_ptr<PropertyStoreServer> server_;
};

TEST_F(PropertyStoreServerTest, QuoteRuleDropsOneQuotePairOnlyInFileStores) {
  // A store under test, and whether its type is one of those the quote rule applies to.
  struct store_case {
    const char* name;
    StoreRequest request;
    bool unquotes;
  };
  // Six stores, four of which unquote. The registry and the memory store show that the rule goes
  // by store type and not by the text.
  const store_case stores[] = {
      {"wzcfg", Request(L"wzcfg://settings/Quotes/k"), true},
      {"wzdef", Request(L"wzdef://servers/Quotes/k"), true},
      {"raw ini", RawIni(L"Quotes", L"k"), true},
      {"rescfg", StoreRequest(StoreType::ResConfig, L"res", L"Quotes", L"k"), true},
      {"registry", Request(L"registry://LocalMachine/Quotes/k"), false},
      {"mem", Request(L"mem://m/Quotes/k"), false},
  };
  // A text as it is stored, and as it should read where the rule applies.
  struct text_case {
    const wchar_t* stored;
    const wchar_t* unquoted;
  };
  // The first three texts lose a pair, down to four apostrophes leaving two. The others each miss
  // a condition: ''' is too short, 'ab' has single quotes, ''ab'" ends in the wrong mark, "'ab'"
  // mixes the marks, x''a'' starts with a letter, and the last two are doubled at one end only.
  const text_case texts[] = {
      {L"''abc''", L"'abc'"}, {L"\"\"x\"\"", L"\"x\""}, {L"''''", L"''"},           {L"'ab'", L"'ab'"},
      {L"'''", L"'''"},       {L"''ab'\"", L"''ab'\""}, {L"\"'ab'\"", L"\"'ab'\""}, {L"x''a''", L"x''a''"},
      {L"'a''", L"'a''"},     {L"''a'", L"''a'"},
  };
  for (const store_case& store : stores) {
    for (const text_case& text : texts) {
      SCOPED_TRACE(std::string(store.name) + " " + root::to_narrow(text.stored));
      // Each text overwrites the one before under the same key.
      ASSERT_EQ(server_->Write(store.request, Value(std::wstring(text.stored))), 0u);
      std::wstring raw, unquoted;
      // The plain read shows that the quotes are still in the store, so the rule is applied on
      // reading and not on writing.
      EXPECT_EQ(server_->ReadText(store.request, raw), 0u);
      EXPECT_EQ(raw, text.stored);
      EXPECT_EQ(server_->ReadTextUnquoted(store.request, unquoted), 0u);
      EXPECT_EQ(unquoted, store.unquotes ? text.unquoted : text.stored);
    }
  }
  // A text from the defaults keeps its quotes, whatever the reader.
  FrontEnd().defaults().Set(PropertyPath(L"wzcfg://settings/Quotes/d"), Value(std::wstring(L"''abc''")));
  std::wstring text;
  // The same text that loses a pair when stored stays whole here, since only a result of 0 is
  // unquoted.
  EXPECT_EQ(server_->ReadTextUnquoted(Request(L"wzcfg://settings/Quotes/d"), text), 3567u);
  EXPECT_EQ(text, L"''abc''");
  wchar_t buffer[10] = {};
  // Seven characters and the NUL fit in ten places, so the result is 0; the 3567 of the default
  // does not show.
  EXPECT_EQ(server_->ReadTextToBuffer(Request(L"wzcfg://settings/Quotes/d"), buffer, 10), 0u);
  EXPECT_STREQ(buffer, L"''abc''");
  // A stored text loses its quote pair in the buffer as well.
  ASSERT_EQ(server_->Write(Request(L"wzcfg://settings/Quotes/k"), Value(std::wstring(L"''abc''"))), 0u);
  // The buffer still holds the longer default text from before. The comparison also shows that the
  // new text is ended by its own NUL.
  EXPECT_EQ(server_->ReadTextToBuffer(Request(L"wzcfg://settings/Quotes/k"), buffer, 10), 0u);
  EXPECT_STREQ(buffer, L"'abc'");
}

TEST_F(PropertyStoreServerTest, TextToBufferFitsSizeMinusOneCharacters) {
  ASSERT_EQ(server_->Write(Request(L"wzcfg://settings/Buffer/k"), Value(std::wstring(L"abc"))), 0u);
  // The size passed in, the expected result and the text left behind.
  struct size_case {
    std::size_t size;
    std::uint32_t result;
    const wchar_t* left;  // the buffer afterwards
  };
  // abc needs four places. Size 0 leaves the old text, size 1 has room for the NUL alone, size 3
  // gives ab, and from size 4 on the text is whole.
  const size_case cases[] = {
      {0, 122, L"zzzz"}, {1, 122, L""}, {3, 122, L"ab"}, {4, 0, L"abc"}, {9, 0, L"abc"},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.size);
    // Filled afresh for each case, so that an untouched buffer can be told from one that was
    // written. It has ten places, more than the largest size passed.
    wchar_t buffer[10] = L"zzzz";
    EXPECT_EQ(server_->ReadTextToBuffer(Request(L"wzcfg://settings/Buffer/k"), buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.left);
  }
  wchar_t buffer[4] = L"zzz";
  // A missing key answers 3, not 122, and the buffer keeps its text.
  EXPECT_EQ(server_->ReadTextToBuffer(Request(L"wzcfg://settings/Buffer/missing"), buffer, 4), 3u);
  EXPECT_STREQ(buffer, L"zzz");
}

TEST_F(PropertyStoreServerTest, AccessLogHasOneExactLinePerOperationWhileOn) {
  const std::wstring ini_file = paths_->GetSettingsIniPath();
  const StoreRequest key = Request(L"wzcfg://settings/Log/k");
  FrontEnd().defaults().Set(PropertyPath(L"wzcfg://settings/Log/d"), Value(std::wstring(L"dv")));
  {
    log::test::log_capture capture;
    std::int32_t number = 0;
    std::wstring text;
    std::vector<PropertyPath> listed;
    // The same kinds of call as below, made while the log is off, to show that the switch decides
    // and not the operation.
    server_->Write(key, Value(std::int32_t{5}));
    server_->ReadInt32(key, number);
    EXPECT_TRUE(AccessLines(capture).empty());  // logging is off
  }
  owner_.logging = true;
  // A new capture, so nothing from the block above can be counted here.
  log::test::log_capture capture;
  std::int32_t number = 0;
  std::wstring text;
  std::vector<PropertyPath> listed;
  EXPECT_EQ(server_->Write(key, Value(std::int32_t{5})), 0u);
  // The number was written as an int32_t, but the ini file gives it back as text. The read line
  // therefore says wstring: '5', since it is written before the conversion.
  EXPECT_EQ(server_->ReadInt32(key, number), 0u);
  EXPECT_EQ(server_->ReadText(Request(L"wzcfg://settings/Log/missing"), text), 3u);
  EXPECT_EQ(server_->ReadText(Request(L"wzcfg://settings/Log/d"), text), 3567u);
  EXPECT_EQ(server_->Enumerate(Request(L"wzcfg://settings/Log"), listed), 0u);
  EXPECT_EQ(server_->Delete(key), 0u);
  // The bytes fb ff give the base64 text +/8=, which holds both characters outside letters and
  // digits as well as the padding.
  EXPECT_EQ(server_->Write(Request(L"mem://m/Log/b"), Value(Blob{0xfb, 0xff})), 0u);
  // Write turns this into a delete, so the expected line says delete and carries no value.
  EXPECT_EQ(server_->Write(Request(L"wzcfg://settings/Log"), Value(std::wstring(L"x"))), 0u);  // no key
  EXPECT_EQ(server_->Write(RawIni(L"Raw", L"r"), Value(std::wstring(L"y z"))), 0u);
  // Nine operations and nine lines, in the order of the calls. One line missing, doubled or out of
  // place fails the comparison.
  EXPECT_EQ(AccessLines(capture),
            (std::vector<std::string>{
                Line("0, Operation: write", 1, ini_file, "Log", "k", "Variant(int32_t: 5)"),
                Line("0, Operation: read", 1, ini_file, "Log", "k", "Variant(wstring: '5')"),
                Line("3, Operation: read", 1, ini_file, "Log", "missing"),
                Line("3567, Operation: read", 1, ini_file, "Log", "d", "Variant(wstring: 'dv')"),
                Line("0, Operation: enumerate", 1, ini_file, "Log", ""),
                Line("0, Operation: delete", 1, ini_file, "Log", "k"),
                Line("0, Operation: write", 5, L"m", "Log", "b", "Variant(blob: +/8=)"),
                Line("0, Operation: delete", 1, ini_file, "Log", ""),
                Line("0, Operation: write", 4, RawIniPath(), "Raw", "r", "Variant(wstring: 'y z')"),
            }));
}

// The base64 of a blob against coreutils, and the text of every other kind.
TEST_F(PropertyStoreServerTest, EveryKindHasItsLogText) {
  // Lengths 0 to 5 meet each padding case twice. The bytes fb ef be encode as ++++, and 3e 3f fc
  // as Pj/8.
  const std::vector<Blob> blobs = {
      {}, {0x00}, {0xff, 0xfe}, {0x01, 0x02, 0x03}, {0xfb, 0xef, 0xbe, 0x7f}, {0x3e, 0x3f, 0xfc, 0x10, 0x80}};
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string file = test::sandbox_path("blob" + std::to_string(i));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(blobs[i].data()), blobs[i].size());
    int status = -1;
    // Option -w0 turns off line wrapping and the newline at the end, so the output can be compared
    // as it is.
    std::string expected = test::run_command("base64 -w0 '" + file + "'", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ValueLogText(Value(blobs[i])), "Variant(blob: " + expected + ")");
  }
  // A value and its whole log text, one row or more for each kind except the blob, which is
  // checked above.
  struct kind_case {
    Value value;
    const char* text;
  };
  // The unsigned rows hold the largest value of their type, which would print as -1 if taken as
  // signed. The wide text must come out as UTF-8, four bytes for its last character, and the empty
  // last element of the list leaves a comma at the end.
  const kind_case cases[] = {
      {Value(), "Variant(empty)"},
      {Value(true), "Variant(bool: true)"},
      {Value(false), "Variant(bool: false)"},
      {Value(std::int32_t{-5}), "Variant(int32_t: -5)"},
      {Value(std::int64_t{1} << 40), "Variant(int64_t: 1099511627776)"},
      {Value(std::uint32_t{4294967295u}), "Variant(uint32_t: 4294967295)"},
      {settings_lite::make_uint64_value(18446744073709551615u), "Variant(uint64_t: 18446744073709551615)"},
      {Value(std::string("narrow \xc3\xa9")), "Variant(string: 'narrow \xc3\xa9')"},
      {Value(std::wstring(L"wide \u00e9\U0001F600")), "Variant(wstring: 'wide \xc3\xa9\xf0\x9f\x98\x80')"},
      {settings_lite::make_string_list_value({L"a", L"b;c", L""}), "Variant(wstring_list: a,b;c,)"},
  };
  for (const kind_case& c : cases) EXPECT_EQ(ValueLogText(c.value), c.text);
}

TEST_F(PropertyStoreServerTest, StoreTypeWithoutImplementationIsAllBitsEverywhere) {
  owner_.logging = true;
  log::test::log_capture capture;
  // Type 7 can be put in a request; it is the server that refuses it, on each operation.
  const StoreRequest request(StoreType(7), L"/data/seven", L"S", L"K");
  // Each output starts with a value of its own, so the checks after the calls show that none of
  // them was written.
  std::int32_t int32 = 1;
  std::int64_t int64 = 2;
  Blob blob{3};
  std::wstring text = L"4";
  StringList list{L"5"};
  wchar_t buffer[4] = L"six";
  std::vector<PropertyPath> listed{PropertyPath(L"mem://kept")};
  EXPECT_EQ(server_->ReadInt32(request, int32), kAllBits);
  EXPECT_EQ(server_->ReadInt64(request, int64), kAllBits);
  EXPECT_EQ(server_->ReadBlob(request, blob), kAllBits);
  EXPECT_EQ(server_->ReadText(request, text), kAllBits);
  EXPECT_EQ(server_->ReadStringList(request, list), kAllBits);
  EXPECT_EQ(server_->ReadTextUnquoted(request, text), kAllBits);
  EXPECT_EQ(server_->ReadTextToBuffer(request, buffer, 4), kAllBits);
  EXPECT_EQ(server_->Write(request, Value(std::int32_t{9})), kAllBits);
  // Both forms fail alike, but they are logged differently: a text as a write, null as a delete.
  EXPECT_EQ(server_->WriteTextOrDelete(request, L"t"), kAllBits);
  EXPECT_EQ(server_->WriteTextOrDelete(request, nullptr), kAllBits);
  EXPECT_EQ(server_->Delete(request), kAllBits);
  EXPECT_EQ(server_->Enumerate(request, listed), kAllBits);
  EXPECT_EQ(int32, 1);
  EXPECT_EQ(int64, 2);
  EXPECT_EQ(blob, Blob{3});
  EXPECT_EQ(text, L"4");
  EXPECT_EQ(list, StringList{L"5"});
  EXPECT_STREQ(buffer, L"six");
  // The failed listing kept the one path that was there before the call.
  EXPECT_EQ(listed.size(), 1u);
  const std::string write = Line("4294967295, Operation: write", 7, L"/data/seven", "S", "K", "Variant(int32_t: 9)");
  const std::string write_text =
      Line("4294967295, Operation: write", 7, L"/data/seven", "S", "K", "Variant(wstring: 't')");
  const std::string remove = Line("4294967295, Operation: delete", 7, L"/data/seven", "S", "K");
  // Twelve calls but five lines. The seven reads fail before there is a value to log, while the
  // writes, deletes and the listing log their failures too. The two remove lines come from
  // WriteTextOrDelete with null and from Delete.
  EXPECT_EQ(AccessLines(capture),
            (std::vector<std::string>{write, write_text, remove, remove,
                                      Line("4294967295, Operation: enumerate", 7, L"/data/seven", "S", "K")}));
}

TEST_F(PropertyStoreServerTest, ValueThatDoesNotConvertGivesTheConversionsCodeAndKeepsTheOutput) {
  ASSERT_EQ(server_->Write(Request(L"wzcfg://settings/Convert/word"), Value(std::wstring(L"abc"))), 0u);
  // A memory store keeps the value's kind, so this stays a list; an ini file would give back text.
  ASSERT_EQ(server_->Write(Request(L"mem://m/Convert/list"), settings_lite::make_string_list_value({L"a"})), 0u);
  std::int32_t number = 7;
  EXPECT_EQ(server_->ReadInt32(Request(L"wzcfg://settings/Convert/word"), number), kAllBits);  // a parse failure
  // Here the kind itself has no conversion to a number, which has a code of its own, unlike the
  // text abc that fails in parsing.
  EXPECT_EQ(server_->ReadInt32(Request(L"mem://m/Convert/list"), number), 1804u);
  // Still the 7 from the start after two failed conversions.
  EXPECT_EQ(number, 7);
  // A list is read from its list text, or as the list it is.
  ASSERT_EQ(server_->Write(Request(L"wzcfg://settings/Convert/text"), Value(std::wstring(L"a\\;b;c\\\\d;"))), 0u);
  StringList list;
  // The stored text is a\;b;c\\d; once the C++ escapes are read. A backslash keeps the next
  // character from separating or escaping, so it splits into a;b and c\d, and the last semicolon
  // adds an empty element.
  EXPECT_EQ(server_->ReadStringList(Request(L"wzcfg://settings/Convert/text"), list), 0u);
  EXPECT_EQ(list, (StringList{L"a;b", L"c\\d", L""}));
  EXPECT_EQ(server_->ReadStringList(Request(L"mem://m/Convert/list"), list), 0u);
  EXPECT_EQ(list, StringList{L"a"});
}

// The stores need not report what this process writes: the server hands each write and delete
// to the read cache itself.
TEST_F(PropertyStoreServerTest, WritesAndDeletesReachTheReadCache) {
  owner_.owner.cache = std::make_unique<PropertyCache>();
  PropertyCache& cache = *owner_.owner.cache;
  // With notifying off, a change in the cache can only come from the server's own call to the
  // owner.
  FrontEnd().storages().disableNotifying();
  FrontEnd().storages().stopWatching(1);
  const PropertyPath a(L"mem://m/Sec/a"), b(L"mem://m/Sec/b");
  // Describes an entry in one text: its value or "missing", and its tag. An entry that records a
  // missing value is thus told apart from a path that is not cached at all.
  const auto cached = [&cache](const PropertyPath& path) {
    std::optional<Value> value;
    std::uint32_t tag = 0;
    if (cache.Get(path, value, tag) != 0) return std::string("not cached");
    return (value ? testing::shown_value(*value) : std::string("missing")) + " tag " + std::to_string(tag);
  };
  // Caches the absence of the value. The write must replace this entry, or later reads would go on
  // answering that there is nothing.
  cache.Put(a, std::nullopt, source_tag::not_found);
  ASSERT_EQ(server_->Write(Request(L"mem://m/Sec/a"), Value(std::int32_t{1})), 0u);
  EXPECT_EQ(cached(a), "2:1 tag 2");
  // The second write updates an entry that already holds a value, where the first replaced a
  // recorded absence.
  ASSERT_EQ(server_->Write(Request(L"mem://m/Sec/a"), Value(std::int32_t{2})), 0u);
  EXPECT_EQ(cached(a), "2:2 tag 2");
  ASSERT_EQ(server_->Write(Request(L"mem://m/Sec/b"), Value(std::int32_t{3})), 0u);
  EXPECT_EQ(cached(b), "not cached");  // a path nobody read stays out of the cache
  cache.Put(b, Value(std::int32_t{3}), source_tag::store);
  // One delete names only the section, and both keys cached under it have to go.
  EXPECT_EQ(server_->Delete(Request(L"mem://m/Sec")), 0u);
  EXPECT_EQ(cached(a), "not cached");
  EXPECT_EQ(cached(b), "not cached");
}

TEST_F(PropertyStoreServerTest, DeletesListingsAndTheReadCache) {
  owner_.owner.cache = std::make_unique<PropertyCache>();
  PropertyCache& cache = *owner_.owner.cache;
  // Three keys, so that one can go by Delete and one by a null text with a third left to list.
  for (const wchar_t* key : {L"a", L"b", L"c"})
    ASSERT_EQ(server_->Write(Request((std::wstring(L"mem://m/Sec/") + key).c_str()), Value(std::int32_t{1})), 0u);
  std::vector<PropertyPath> listed;
  ASSERT_EQ(server_->Enumerate(Request(L"mem://m/Sec"), listed), 0u);
  std::vector<std::wstring> texts;
  for (const PropertyPath& path : listed) {
    EXPECT_EQ(path.GetStoreType(), StoreType::Memory);
    texts.push_back(path.getRawText());
  }
  std::sort(texts.begin(), texts.end());  // a memory store keeps no order
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"mem://m/Sec/a", L"mem://m/Sec/b", L"mem://m/Sec/c"}));

  // A deletion takes the path's cached value with it.
  const PropertyPath a(L"mem://m/Sec/a");
  // Put in by hand, because a write does not add a path that is not cached yet.
  cache.Put(a, std::optional<Value>(std::in_place, std::int32_t{1}), source_tag::store);
  EXPECT_EQ(server_->Delete(Request(L"mem://m/Sec/a")), 0u);
  std::optional<Value> cached;
  std::uint32_t tag = 0;
  EXPECT_EQ(cache.Get(a, cached, tag), 3u);
  // A null text deletes only its own key: after this and the delete of a, c is what remains.
  EXPECT_EQ(server_->WriteTextOrDelete(Request(L"mem://m/Sec/b"), nullptr), 0u);
  ASSERT_EQ(server_->Enumerate(Request(L"mem://m/Sec"), listed), 0u);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].getRawText(), L"mem://m/Sec/c");
  // A write without a key deletes the section.
  EXPECT_EQ(server_->Write(Request(L"mem://m/Sec"), Value(std::int32_t{2})), 0u);
  ASSERT_EQ(server_->Enumerate(Request(L"mem://m/Sec"), listed), 0u);
  EXPECT_TRUE(listed.empty());

  // A raw ini file is written, read and deleted through its own accessor; its keys cannot be
  // named as paths, so listing it answers 13 and leaves the list.
  EXPECT_EQ(server_->WriteTextOrDelete(RawIni(L"Raw", L"k"), L"v"), 0u);
  std::wstring text;
  EXPECT_EQ(server_->ReadText(RawIni(L"Raw", L"k"), text), 0u);
  EXPECT_EQ(text, L"v");
  // One path is put in the list beforehand, so the size check can show that the failed listing did
  // not clear it.
  listed = {a};
  EXPECT_EQ(server_->Enumerate(RawIni(L"Raw", L""), listed), 13u);
  EXPECT_EQ(listed.size(), 1u);
  // For a raw ini file too, an empty key takes the whole section, so the key written above is
  // gone.
  EXPECT_EQ(server_->Delete(RawIni(L"Raw", L"")), 0u);
  EXPECT_EQ(server_->ReadText(RawIni(L"Raw", L"k"), text), 3u);
}

TEST_F(PropertyStoreServerTest, TerminateStoreTwiceMakesOneTask) {
  // Made before the call, to show that termination reaches a store already open and not only the
  // flags for later ones.
  const auto watched = FrontEnd().storages().getAccessor(L"mem", L"watched");
  ASSERT_TRUE(watched->watching());
  ASSERT_TRUE(watched->notifying());
  const tasklib::task<void> first = server_->TerminateStore();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_name(), "qel::settings::PropertyStoreServer::TerminateStore");
  // The flags are cleared inside the task, so they may be checked only after it has ended.
  ASSERT_TRUE(first.wait(tasklib::no_timeout));
  EXPECT_FALSE(FrontEnd().storages().watchingEnabled());
  EXPECT_FALSE(FrontEnd().storages().notifyingEnabled());
  EXPECT_FALSE(watched->watching());
  EXPECT_FALSE(watched->notifying());
  // With both flags clear there is nothing to stop, so the handle is empty and no task is made.
  // This holds because the first task has already ended.
  EXPECT_FALSE(server_->TerminateStore());
  // One flag still set is enough for a task.
  ServerOwner other;
  other.owner.front_end.storages().disableWatching();
  // Declared after its owner, so it is destroyed first and its wait for the task ends while the
  // stores still exist.
  PropertyStoreServer second(other);
  const tasklib::task<void> again = second.TerminateStore();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again.wait(tasklib::no_timeout));
  // Watching was already off, so this is the flag that made the task necessary.
  EXPECT_FALSE(other.owner.front_end.storages().notifyingEnabled());
}

}  // namespace
}  // namespace qel::settings
