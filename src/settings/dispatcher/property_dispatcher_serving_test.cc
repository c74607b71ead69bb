// The serving side of the dispatcher: the read cache and the six request handlers by mode, the
// requests answered in the process, peers' paths refused before any store is used, changes
// applied to the cache, values read again, and a read that races a change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "gate.h"
#include "settings/dispatcher/property_dispatcher.h"
#include "settings/messages/settings_request_data.h"
#include "settings/storage/accessors/map_accessor.h"
#include "settings/testing/module_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Value;
using testing::CachingSettingsModule;

// How often each settings request has a handler in the process's request routing.
std::map<std::string, int> SettingsRequestHandlers() {
  namespace e = event_routing::enumerate_handlers;
  const auto listed = event_routing::SendTypedRequest<e::request_input, e::enumeration>(
      "event_routing.enumerate_handlers", {}, event_routing::routing_parameters{});
  std::map<std::string, int> counts;
  for (const e::handler_list& list : listed.first) {
    if (list.type != e::handler_type::request) continue;
    for (const e::handler_record& record : list.handlers)
      if (record.path.starts_with("app.settings.")) ++counts[record.path];
  }
  return counts;
}

const std::map<std::string, int> kAllSix = {
    {"app.settings.EnumerateProperties", 1},        {"app.settings.GetPropertyOrDefaultBlob", 1},
    {"app.settings.GetPropertyOrDefaultInt32", 1},  {"app.settings.GetPropertyOrDefaultInt64", 1},
    {"app.settings.GetPropertyOrDefaultString", 1}, {"app.settings.GetPropertyOrDefaultStringVector", 1},
};

template <typename Out, typename In = GetPropertyOrDefaultInput>
Out Ask(const char* request, const std::wstring& path) {
  return event_routing::SendTypedRequest<In, Out>(request, In{path}, event_routing::routing_parameters{});
}

using ServingDispatcher = testing::SandboxStores;

TEST_F(ServingDispatcher, ModesSwitchTheCacheAndTheHandlers) {
  struct mode_case {
    std::uint32_t mode;
    bool handlers;
    bool cache;
  };
  const mode_case cases[] = {{13, true, true},  {5, true, true},   {10, false, false},
                             {1, false, false}, {4, false, false}, {9, false, false},
                             {3, false, true},  {7, true, true},   {2, false, false}};
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto module = MakeModule(Mode(c.mode));
    EXPECT_EQ(SettingsRequestHandlers(), (c.handlers ? kAllSix : std::map<std::string, int>{}));
    EXPECT_EQ(module->HasCache(), c.cache);
  }
  EXPECT_TRUE(SettingsRequestHandlers().empty());  // gone with the modules
}

TEST_F(ServingDispatcher, ModeChangesRegisterOnceAndDropTheCache) {
  auto module = MakeModule(ModeService);
  module->CachePut(L"wzcfg://settings/Common/Kept", Value(std::int32_t{1}), source_tag::store);
  module->SetIntegrationMode(ModeService);
  EXPECT_EQ(SettingsRequestHandlers(), kAllSix);
  EXPECT_EQ(module->CachedTag(L"wzcfg://settings/Common/Kept"), source_tag::store);  // the same cache
  module->SetIntegrationMode(ModeClientProcess);
  EXPECT_TRUE(SettingsRequestHandlers().empty());
  EXPECT_FALSE(module->HasCache());
  module->SetIntegrationMode(ModeService);
  EXPECT_EQ(SettingsRequestHandlers(), kAllSix);
  ASSERT_TRUE(module->HasCache());
  EXPECT_EQ(module->CachedTag(L"wzcfg://settings/Common/Kept"), 0u);  // a new, empty cache
  module->CachePut(L"wzcfg://settings/Common/Kept", Value(std::int32_t{1}), source_tag::store);
  module->ClearPropertyCache();
  EXPECT_EQ(module->CachedTag(L"wzcfg://settings/Common/Kept"), 0u);
  module->StopPropertyCache();
  EXPECT_FALSE(module->HasCache());
}

TEST_F(ServingDispatcher, RequestsOfTheProcessAreAnsweredFromTheStores) {
  WriteFile(ini_, "settings.ini", "[Common]\r\nNumber=12\r\nList=a;b\r\nBlob=BLOB:AQL/\r\nText=t\r\n");
  auto module = MakeModule(ModeService);
  const auto number =
      Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"wzcfg://settings/Common/Number");
  EXPECT_EQ(number, (GetPropertyOrDefaultInt32Output{12, 0}));
  EXPECT_EQ(module->CachedTag(L"wzcfg://settings/Common/Number"), source_tag::store);
  EXPECT_EQ(Ask<GetPropertyOrDefaultInt64Output>(kGetPropertyOrDefaultInt64Request, L"wzcfg://settings/Common/Number"),
            (GetPropertyOrDefaultInt64Output{12, 0}));
  EXPECT_EQ(Ask<GetPropertyOrDefaultStringVectorOutput>(kGetPropertyOrDefaultStringVectorRequest,
                                                        L"wzcfg://settings/Common/List"),
            (GetPropertyOrDefaultStringVectorOutput{{L"a", L"b"}, 0}));
  EXPECT_EQ(Ask<GetPropertyOrDefaultBlobOutput>(kGetPropertyOrDefaultBlobRequest, L"wzcfg://settings/Common/Blob"),
            (GetPropertyOrDefaultBlobOutput{{1, 2, 255}, 0}));
  // Invalid: 4317 and 0; missing: the read's 3 and an empty text; a value that is no number: the
  // fallback key's 3 replaces the conversion's code.
  EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"unknown://settings/Common/K"),
            (GetPropertyOrDefaultInt32Output{0, 4317}));
  EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"wzcfg:///Common/K"),
            (GetPropertyOrDefaultInt32Output{0, 4317}));
  EXPECT_EQ(
      Ask<GetPropertyOrDefaultStringOutput>(kGetPropertyOrDefaultStringRequest, L"wzcfg://settings/Common/Missing"),
      (GetPropertyOrDefaultStringOutput{L"", 3}));
  EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"wzcfg://settings/Common/Text"),
            (GetPropertyOrDefaultInt32Output{0, 3}));
  // The enumeration lists full path texts.
  auto listed =
      Ask<EnumeratePropertiesOutput, EnumeratePropertiesInput>(kEnumeratePropertiesRequest, L"wzcfg://settings/Common");
  EXPECT_EQ(listed.status, 0u);
  std::sort(listed.paths.begin(), listed.paths.end());
  EXPECT_EQ(listed.paths,
            (std::vector<std::wstring>{L"wzcfg://settings/Common/Blob", L"wzcfg://settings/Common/List",
                                       L"wzcfg://settings/Common/Number", L"wzcfg://settings/Common/Text"}));
  EXPECT_EQ(
      (Ask<EnumeratePropertiesOutput, EnumeratePropertiesInput>(kEnumeratePropertiesRequest, L"wzcfg://settings")),
      (EnumeratePropertiesOutput{{}, 87}));
  // Input of another type is not these handlers' request.
  EXPECT_THROW((event_routing::SendTypedRequest<EnumeratePropertiesInput, GetPropertyOrDefaultInt32Output>(
                   kGetPropertyOrDefaultInt32Request, EnumeratePropertiesInput{L"wzcfg://settings/Common/Number"},
                   event_routing::routing_parameters{})),
               event_routing::request_was_not_processed);
}

// A peer names stores of type 1, 2 and 6 only inside their folders: a store with "\", ":" or ".."
// is refused with 87 before any store is made, by every handler.
TEST_F(ServingDispatcher, PeersPathsOutsideTheStoreFoldersAreRefused) {
  auto module = MakeModule(ModeService);
  testing::CountingStoreFactory counting;
  for (const wchar_t* scheme : {L"wzcfg", L"wzdef", L"rescfg"}) module->SetGenericAccessor(scheme, counting.factory());
  const wchar_t* refused[] = {L"wzcfg://..\\x/s/k", L"wzcfg://../s/k",     L"wzdef://C:x/s/k",
                              L"rescfg://a\\b/s/k", L"wzcfg://sub..x/s/k", L"wzdef://..\\..\\etc\\x/s"};
  for (const wchar_t* path : refused) {
    SCOPED_TRACE(root::to_narrow(path));
    EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, path).status, 87u);
    EXPECT_EQ(Ask<GetPropertyOrDefaultInt64Output>(kGetPropertyOrDefaultInt64Request, path).status, 87u);
    EXPECT_EQ(Ask<GetPropertyOrDefaultStringOutput>(kGetPropertyOrDefaultStringRequest, path).status, 87u);
    EXPECT_EQ(Ask<GetPropertyOrDefaultStringVectorOutput>(kGetPropertyOrDefaultStringVectorRequest, path).status, 87u);
    EXPECT_EQ(Ask<GetPropertyOrDefaultBlobOutput>(kGetPropertyOrDefaultBlobRequest, path).status, 87u);
    EXPECT_EQ((Ask<EnumeratePropertiesOutput, EnumeratePropertiesInput>(kEnumeratePropertiesRequest, path).status),
              87u);
  }
  EXPECT_EQ(*counting.made, 0);
  EXPECT_EQ(module->CachedTag(L"wzcfg://../s/k"), 0u);
  // A local caller's path is its own: it is read.
  std::int32_t value = 0;
  EXPECT_EQ(module->GetProperty(L"wzcfg://..\\x/s/k", value), 3u);
  EXPECT_EQ(*counting.made, 1);
}

// A requester may name any store: one that does not exist keeps neither an accessor (an ini
// file's watches its folder) nor an entry of the cache, which nobody would correct when the
// store comes. Its defaults still answer, and a store that exists is kept and cached as before.
TEST_F(ServingDispatcher, PeersReadsOfStoresThatDoNotExistKeepNothing) {
  WriteFile(ini_, "present.ini", "[S]\r\nK=5\r\n");
  auto module = MakeModule(ModeService);
  settings_lite::Storages& stores = module->GetFrontEnd().storages();
  const auto cached = [&] {
    std::size_t size = 0;
    module->WithReadCache([&](PropertyCache* cache) { size = cache->Size(); });
    return size;
  };
  const std::size_t stores_before = stores.genericStorageCount();
  for (int n = 0; n < 200; ++n) {
    const std::wstring store = L"invented" + std::to_wstring(n);
    for (const wchar_t* scheme : {L"wzcfg", L"wzdef", L"mem"}) {
      const std::wstring path = std::wstring(scheme) + L"://" + store + L"/S/K";
      ASSERT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, path).status, 3u);
      ASSERT_EQ(Ask<GetPropertyOrDefaultStringOutput>(kGetPropertyOrDefaultStringRequest, path).status, 3u);
    }
    EXPECT_EQ((Ask<EnumeratePropertiesOutput, EnumeratePropertiesInput>(kEnumeratePropertiesRequest,
                                                                        L"wzcfg://" + store + L"/S")),
              (EnumeratePropertiesOutput{{}, 0}));
  }
  EXPECT_EQ(stores.genericStorageCount(), stores_before);
  EXPECT_EQ(cached(), 0u);

  EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"wzcfg://present/S/K"),
            (GetPropertyOrDefaultInt32Output{5, 0}));
  EXPECT_EQ(module->CachedTag(L"wzcfg://present/S/K"), source_tag::store);
  EXPECT_EQ(stores.genericStorageCount(), stores_before + 1);

  ASSERT_EQ(module->SetDefault(L"wzcfg://later/S/K", std::int32_t{9}), 0u);
  EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"wzcfg://later/S/K"),
            (GetPropertyOrDefaultInt32Output{9, 0}));
  EXPECT_EQ(module->CachedTag(L"wzcfg://later/S/K"), 0u);
  WriteFile(ini_, "later.ini", "[S]\r\nK=1\r\n");  // the store comes: nothing stale answers
  EXPECT_EQ(Ask<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, L"wzcfg://later/S/K"),
            (GetPropertyOrDefaultInt32Output{1, 0}));
  EXPECT_EQ(module->CachedTag(L"wzcfg://later/S/K"), source_tag::store);
}

// ---- Changes and the cache ----

class ServingChanges : public testing::SandboxStores {
 protected:
  void SetUp() override {
    SandboxStores::SetUp();
    module_ = MakeModule(ModeService);
  }
  std::shared_ptr<CachingSettingsModule> module_;
};

TEST_F(ServingChanges, StoreChangesRefreshTheCache) {
  const wchar_t* path = L"mem://m/s/k";
  ASSERT_EQ(module_->SetProperty(path, std::int32_t{1}), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 1);
  ASSERT_EQ(module_->CachedTag(path), source_tag::store);
  // A change with another value replaces it; announced with the new value.
  const auto changed =
      module_->GetDispatcher().ApplyChange({0, PropertyPath(path), Value(std::int32_t{2}), source_tag::store, 1});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value, Value(std::int32_t{2}));
  // The same value again: nothing to announce.
  EXPECT_FALSE(
      module_->GetDispatcher().ApplyChange({0, PropertyPath(path), Value(std::int32_t{2}), source_tag::store, 1}));
  // A write goes through the store's own report.
  ASSERT_EQ(module_->SetProperty(path, std::int32_t{3}), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 3);
  // A new default does not replace a value from the store.
  EXPECT_EQ(module_->SetDefault(path, std::int32_t{9}), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 3);
  // A value from the defaults is replaced by a store change.
  const wchar_t* defaulted = L"mem://m/s/defaulted";
  ASSERT_EQ(module_->SetDefault(defaulted, std::int32_t{4}), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(defaulted, std::int32_t{0}), 4);
  EXPECT_EQ(module_->CachedTag(defaulted), source_tag::defaults);
  ASSERT_EQ(module_->SetProperty(defaulted, std::int32_t{5}), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(defaulted, std::int32_t{0}), 5);
  EXPECT_EQ(module_->CachedTag(defaulted), source_tag::store);
  // Removed: the entry goes and the next read fills it again.
  ASSERT_EQ(module_->DeleteProperty(path), 0u);
  EXPECT_EQ(module_->CachedTag(path), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 9);  // the default now
  EXPECT_EQ(module_->CachedTag(path), source_tag::defaults);
}

TEST_F(ServingChanges, RegistryPathsAreNeverCached) {
  const wchar_t* path = L"registry://LocalMachine/Cached/Value";
  ASSERT_EQ(module_->SetProperty(path, std::int32_t{1}), 0u);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 1);
  EXPECT_EQ(module_->CachedTag(path), 0u);
  // A change is announced without the cache.
  const auto entry = module_->GetDispatcher().ApplyChange({2, PropertyPath(path), Value(std::int32_t{2}), 2, 1});
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->reread);
  EXPECT_EQ(module_->CachedTag(path), 0u);
}

// A store that counts the reads that reach it.
class CountingReadsStore : public settings_accessor::MapAccessor {
 public:
  std::optional<Value> Read(std::wstring_view section, std::wstring_view key) override {
    ++reads;
    return MapAccessor::Read(section, key);
  }
  std::atomic<int> reads{0};
};

// A change to announce with its value reads nothing while it is applied (that runs under the
// cache lock, often on the reporting store's thread); the value is read when the entry is read
// again, later and outside the locks.
TEST_F(ServingChanges, AChangeIsOnlyMarkedToBeReadAgain) {
  auto store = std::make_shared<CountingReadsStore>();
  module_->SetGenericAccessor(L"mem", [store](std::wstring_view) { return store; });
  ASSERT_EQ(module_->SetProperty(L"mem://c/s/uncached", std::int32_t{7}), 0u);
  ASSERT_EQ(module_->SetProperty(L"mem://c/s/cached", std::int32_t{8}), 0u);
  ASSERT_EQ(module_->GetPropertyOrDefault(L"mem://c/s/cached", std::int32_t{0}), 8);
  store->reads = 0;
  auto changed =
      module_->GetDispatcher().ApplyChange({2, PropertyPath(L"mem://c/s/uncached"), Value(std::int32_t{0}), 2, 1});
  auto removed = module_->GetDispatcher().ApplyChange({2, PropertyPath(L"mem://c/s/cached"), std::nullopt, 2, 2});
  ASSERT_TRUE(changed && removed);
  EXPECT_TRUE(changed->reread && removed->reread);
  EXPECT_EQ(store->reads.load(), 0);
  module_->GetDispatcher().ReReadValue(*changed);
  module_->GetDispatcher().ReReadValue(*removed);
  EXPECT_EQ(changed->value, Value(std::int32_t{7}));
  EXPECT_EQ(removed->value, Value(std::int32_t{8}));  // the store still holds it: this change was made up
  EXPECT_GT(store->reads.load(), 0);
}

// A marked entry gets the value the typed read of its value's kind finds now.
TEST_F(ServingChanges, MarkedEntriesAreReadAgainByTheirValuesKind) {
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/number", std::int32_t{7}), 0u);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/big", std::int64_t{1} << 40), 0u);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/text", std::wstring(L"now")), 0u);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/list", StringList{L"x", L"y"}), 0u);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/blob", Blob{4, 5}), 0u);
  struct reread_case {
    const wchar_t* path;
    Value given;
    std::optional<Value> expected;
  };
  const reread_case cases[] = {
      {L"mem://m/s/number", Value(true), Value(true)},
      {L"mem://m/s/number", Value(std::int32_t{0}), Value(std::int32_t{7})},
      {L"mem://m/s/number", Value(std::uint32_t{0}), Value(std::uint32_t{7})},
      {L"mem://m/s/big", Value(std::int64_t{0}), Value(std::int64_t{1} << 40)},
      {L"mem://m/s/big", Value(std::uint64_t{0}), Value(std::uint64_t{1} << 40)},
      {L"mem://m/s/text", Value(std::wstring()), Value(std::wstring(L"now"))},
      {L"mem://m/s/text", Value(std::string("old")), Value(std::wstring(L"now"))},
      {L"mem://m/s/missing", Value(std::string("given")), Value(std::wstring(L"given"))},  // its default
      {L"mem://m/s/list", Value(StringList{}), Value(StringList{L"x", L"y"})},
      {L"mem://m/s/blob", Value(Blob{}), Value(Blob{4, 5})},
      {L"mem://m/s/text", Value(), std::nullopt},                    // empty: nothing is read
      {L"mem://m/s/text", Value(std::int32_t{0}), std::nullopt},     // the read fails
      {L"mem://m/s/missing", Value(std::int32_t{0}), std::nullopt},  // not found
  };
  for (const reread_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.path) + " kind " + std::to_string(c.given.index()));
    ChangeEntry entry{PropertyPath(c.path), StoreType::Memory, c.given, true};
    module_->GetDispatcher().ReReadValue(entry);
    EXPECT_FALSE(entry.reread);
    EXPECT_EQ(entry.value, c.expected);
  }
  // An entry that is not marked keeps its value.
  ChangeEntry entry{PropertyPath(L"mem://m/s/number"), StoreType::Memory, Value(std::int32_t{1}), false};
  module_->GetDispatcher().ReReadValue(entry);
  EXPECT_EQ(entry.value, Value(std::int32_t{1}));
}

// ---- A read that races a change ----

// A store whose reads wait, once armed, after they found their value.
class GatedStore : public settings_accessor::MapAccessor {
 public:
  std::optional<Value> Read(std::wstring_view section, std::wstring_view key) override {
    std::optional<Value> value = MapAccessor::Read(section, key);
    if (armed_.exchange(false)) {
      read_done.open();
      release.pass();
    }
    return value;
  }
  void Arm() { armed_ = true; }

  test::gate read_done, release;

 private:
  std::atomic<bool> armed_{false};
};

using ServingChangesConcurrency = ServingChanges;

TEST_F(ServingChangesConcurrency, AReadRacingAChangeNeverKeepsTheOldValue) {
  auto store = std::make_shared<GatedStore>();
  module_->SetGenericAccessor(L"mem", [store](std::wstring_view) { return store; });
  const wchar_t* path = L"mem://gated/s/k";
  ASSERT_EQ(module_->SetProperty(path, std::int32_t{1}), 0u);
  store->Arm();
  std::int32_t raced = 0;
  std::thread reader([&] { raced = module_->GetPropertyOrDefault(path, std::int32_t{0}); });
  store->read_done.pass();  // the reader has the old value and waits
  ASSERT_EQ(module_->SetProperty(path, std::int32_t{2}), 0u);
  store->release.open();
  reader.join();
  EXPECT_EQ(raced, 1);  // a read racing a change may answer the old value once
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 2);
  EXPECT_EQ(module_->GetPropertyOrDefault(path, std::int32_t{0}), 2);
}

}  // namespace
}  // namespace qel::settings
