// The store access layer: store requests from path texts, whether a value is stored, the proxy
// dispatch with a product plug-in's service proxy, and paths that come from other processes.
#include "settings/store_server/store_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "log/testing/log_capture.h"
#include "settings/messages/settings_request_data.h"
#include "settings/property_error.h"
#include "settings/testing/module_testing.h"
#include "settings/testing/plugin_testing.h"

namespace qel::settings {
namespace {

using settings_lite::Value;

// What the plug-in's proxy answers and what it was asked; reset by each test.
struct proxy_script {
  // Counts the factory's calls, not the proxies: it goes up even when the factory makes none.
  std::atomic<int> made = 0;
  bool make = true;              // the factory makes a proxy
  bool raises = false;           // every operation raises a qel::exceptions::error
  std::atomic<int> arrived = 0;  // threads that started their first operation
  // Written before the racing threads start and just read by them, so it needs no atomic; 0 turns
  // the waiting off.
  int hold_until_arrived = 0;    // the factory waits until this many have
  std::mutex lock;               // guards calls
  std::vector<std::string> calls;

  // Clears calls without taking the lock, so no thread may be inside a proxy operation at that
  // moment.
  void Reset() {
    made = 0;
    make = true;
    raises = false;
    arrived = 0;
    hold_until_arrived = 0;
    calls.clear();
  }
};
// Lives at namespace scope because the factory is a plain function pointer and has no context
// through which a test could hand it its script.
proxy_script script;

// Gives fixed answers that differ from the local files, so a value tells who answered: Number
// reads 32 here and 5 from raw.ini. The outputs are set before Answer can raise, so in the raising
// case the local read has to replace a value already written.
class ScriptedProxy : public IServiceProxy {
 public:
  std::uint32_t Delete(const StoreRequest& r) override { return Answer("Delete", r); }
  std::uint32_t ReadBlob(const StoreRequest& r, std::vector<std::uint8_t>& out) override {
    out = {9};
    return Answer("ReadBlob", r);
  }
  std::uint32_t ReadText(const StoreRequest& r, std::wstring& out) override {
    // The literal holds one backslash, which escapes the first semicolon: a text read sees it as
    // it is, a list read gets two items.
    out = L"proxy\\;text;two";
    return Answer("ReadText", r);
  }
  std::uint32_t ReadInt64(const StoreRequest& r, std::int64_t& out) override {
    out = 64;
    return Answer("ReadInt64", r);
  }
  std::uint32_t ReadInt32(const StoreRequest& r, std::int32_t& out) override {
    out = 32;
    return Answer("ReadInt32", r);
  }
  std::uint32_t WriteBlob(const StoreRequest& r, const std::vector<std::uint8_t>&) override {
    return Answer("WriteBlob", r);
  }
  std::uint32_t WriteText(const StoreRequest& r, const std::wstring& value) override {
    // The text goes into the record so that a test can see how a list was joined; the other writes
    // record just their name and target.
    return Answer("WriteText " + root::to_narrow(value), r);
  }
  std::uint32_t WriteInt64(const StoreRequest& r, std::int64_t) override { return Answer("WriteInt64", r); }
  std::uint32_t WriteInt32(const StoreRequest& r, std::int32_t) override { return Answer("WriteInt32", r); }
  std::uint32_t Enumerate(const StoreRequest& r, std::vector<PropertyPath>&) override { return Answer("Enumerate", r); }

 private:
  // Records the operation with its section and key, for example "ReadText Raw\Text", or "Delete
  // Common\" when the request has no key. The record is made before the error is raised, so failed
  // attempts are counted too. The lock is needed because the concurrency test calls from several
  // threads.
  static std::uint32_t Answer(const std::string& what, const StoreRequest& r) {
    {
      std::lock_guard guard(script.lock);
      script.calls.push_back(what + " " + root::to_narrow(r.Section()) + "\\" + root::to_narrow(r.Key()));
    }
    // Of the type that DispatchToStore catches; an exception of an unrelated type would reach the
    // caller instead of starting the local operation.
    if (script.raises) throw exceptions::error(31, "the serving process is gone");
    return 0;
  }
};

// The holder calls this with its lock held, so the wait below may depend only on something the
// other threads do before they ask for that lock. That is why they count themselves as arrived
// ahead of their first operation; counting afterwards would block them all for good.
void make_proxy(std::unique_ptr<IServiceProxy>* out) {
  ++script.made;
  // While the first proxy is being made, the other threads reach the holder.
  while (script.arrived < script.hold_until_arrived) std::this_thread::yield();
  // Arriving is not yet waiting at the lock, so the others get some more turns to go that far.
  // This makes the race likely but does not guarantee it.
  for (int i = 0; i < 1000 && script.hold_until_arrived > 0; ++i) std::this_thread::yield();
  // Leaving the output empty is a final answer as well: the holder marks itself created and does
  // not call the factory again.
  if (script.make) *out = std::make_unique<ScriptedProxy>();
}

void load_proxy_plugin(ProductPluginRecord* record) {
  // The cast drops the type, so the compiler cannot notice a mismatch: make_proxy must keep the
  // signature of ServiceProxyFactory.
  record->fields[kServiceProxyFactoryField] = reinterpret_cast<void*>(&make_proxy);
}

class StoreAccess : public testing::SandboxStores {
 protected:
  // The values in raw.ini are chosen to differ from what ScriptedProxy answers. Text carries
  // doubled quotes so that the local unquoting shows.
  void SetUp() override {
    SandboxStores::SetUp();
    script.Reset();
    WriteFile(ini_, "settings.ini", "[Common]\r\nStored=''x''\r\n");
    WriteFile(ini_, "raw.ini", "[Raw]\r\nText=''raw''\r\nNumber=5\r\nList=a;b\r\n");
    raw_ = ini_ + L"/raw.ini";
  }
  // A client module (mode 10) with the plug-in's proxy: marshaling stays on.
  std::shared_ptr<SettingsModule> MakeClientWithProxy() {
    // The plug-in is in place just while the module is constructed; the factory itself runs later,
    // on the first store operation.
    testing::ScopedProductPlugin plugin(&load_proxy_plugin);
    return std::make_shared<SettingsModule>();
  }

  std::wstring raw_;
};

TEST_F(StoreAccess, RequestsFromPathTextsAreRewrittenAndChecked) {
  auto module = MakeModule<SettingsModule>(ModeService);
  // The old spelling is replaced in both schema and store name, and the result leads to the
  // settings file of the module.
  const StoreRequest request = MakeStoreRequest(*module, L"bexalcfg://bexal5/Common/Key");
  EXPECT_EQ(request.GetPropertyPath().getRawText(), L"wzcfg://settings/Common/Key");
  EXPECT_EQ(request.PhysicalPath(), module->Paths().GetSettingsIniPath());
  try {
    MakeStoreRequest(*module, L"unknown://settings/Common/Key");
    ADD_FAILURE() << "no property_error";
  } catch (const exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 87);
    EXPECT_STREQ(e.what(), "Path schema points to an unknown store type");
  }
  EXPECT_THROW(MakeStoreRequest(*module, static_cast<const wchar_t*>(nullptr)), exceptions::property_error);
  // A line break inside the section makes the request's creation fail, whatever the store holds.
  EXPECT_THROW(MakeStoreRequest(*module, L"wzcfg://settings/Com\nmon/Key"), exceptions::property_error);
}

// Present means a value of the store's own: not one of the defaults, not a store type without
// an implementation. A client (mode 10, the mode of this program) answers from its local stores.
TEST_F(StoreAccess, ValuePresentOnlyForAValueTheStoreHolds) {
  // Both modes have to give the same answers, though a client could also be given a proxy.
  for (Mode mode : {ModeService, ModeClientProcess}) {
    SCOPED_TRACE(mode);
    auto module = MakeModule<SettingsModule>(mode);
    EXPECT_TRUE(IsValuePresent(*module, MakeStoreRequest(*module, L"wzcfg://settings/Common/Stored")));
    EXPECT_FALSE(IsValuePresent(*module, MakeStoreRequest(*module, L"wzcfg://settings/Common/AccountUID")));
    EXPECT_FALSE(IsValuePresent(*module, MakeStoreRequest(*module, L"wzcfg://settings/Common/Missing")));
    // The section and key exist in raw.ini, so it is the type alone that makes the value absent.
    EXPECT_FALSE(IsValuePresent(*module, StoreRequest(StoreType(7), raw_, L"Raw", L"Text")));
    EXPECT_TRUE(IsValuePresent(*module, StoreRequest(StoreType::IniFile, raw_, L"Raw", L"Text")));
    // The module's operation: a value only a default holds is missing.
    EXPECT_TRUE(module->IsPropertyMissing(L"wzcfg://settings/Common/AccountUID"));
    // The old spelling finds the value stored under the new one.
    EXPECT_FALSE(module->IsPropertyMissing(L"bexalcfg://bexal5/Common/Stored"));
    EXPECT_TRUE(module->IsPropertyMissing(L"wzcfg://settings/Common/Missing"));
  }
}

TEST_F(StoreAccess, UsableProxyCarriesTheOperationAndTheLocalStoresStopWatching) {
  auto module = MakeClientWithProxy();
  ASSERT_EQ(module->GetIntegrationMode(), ModeClientProcess);
  // Taken before the first operation, so it is there to be terminated, and kept beyond the
  // module's life so that its state can be read at the end.
  const auto local_store = module->GetFrontEnd().storages().getAccessor(L"mem", L"watched");
  std::wstring text;
  std::int32_t number = 0;
  StringList list;
  Blob blob;
  EXPECT_EQ(module->GetIniProperty(raw_.c_str(), L"Raw", L"Text", text), 0u);
  EXPECT_EQ(text, L"proxy\\;text;two");
  EXPECT_EQ(module->GetIniProperty(raw_.c_str(), L"Raw", L"Number", number), 0u);
  EXPECT_EQ(number, 32);
  EXPECT_EQ(module->GetIniProperty(raw_.c_str(), L"Raw", L"List", list), 0u);
  // The same proxy text as above, now split: the escaped semicolon stays within the first item.
  EXPECT_EQ(list, (StringList{L"proxy;text", L"two"}));  // the list text through the text read
  EXPECT_EQ(module->GetIniProperty(raw_.c_str(), L"Raw", L"Blob", blob), 0u);
  EXPECT_EQ(blob, Blob{9});
  const StoreRequest request(StoreType::IniFile, raw_, L"Raw", L"Text");
  EXPECT_EQ(WriteTextOrDeleteViaProxy(*module, request, L"new"), 0u);
  EXPECT_EQ(WriteTextOrDeleteViaProxy(*module, request, nullptr), 0u);
  std::vector<PropertyPath> listed;
  EXPECT_EQ(EnumerateViaProxy(*module, StoreRequest(StoreType::IniFile, raw_, L"Raw", L""), listed), 0u);
  // The key is in no file, so it can count as present just because the proxy's text read returned
  // 0.
  EXPECT_FALSE(module->IsPropertyMissing(L"wzcfg://settings/Common/Missing"));               // the proxy has it
  EXPECT_FALSE(IsValuePresent(*module, StoreRequest(StoreType(7), raw_, L"Raw", L"Text")));  // never asked
  EXPECT_EQ(script.made, 1);                                                                 // made once, on first need
  // The whole sequence is compared, so an extra call, such as one for type 7 or a second attempt,
  // would fail the test.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"ReadText Raw\\Text", "ReadInt32 Raw\\Number", "ReadText Raw\\List",
                                                    "ReadBlob Raw\\Blob", "WriteText new Raw\\Text", "Delete Raw\\Text",
                                                    "Enumerate Raw\\", "ReadText Common\\Missing"}));
  // Destroying the module waits for the termination task that the proxy's answers started.
  module.reset();
  // Each answer of the proxy is followed by TerminateStore, which makes the local store stop
  // watching.
  EXPECT_FALSE(local_store->watching());
  EXPECT_FALSE(local_store->notifying());
}

// Runs the same two reads in four situations that end at the local stores, and tells them apart by
// how far each got: factory called or not, proxy asked or not.
TEST_F(StoreAccess, FailingDisabledOrAbsentProxyLeavesTheOperationToTheLocalStores) {
  struct proxy_case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(SettingsModule&)> configure;
    // Expected factory calls over both reads: 1 when the holder got as far as asking, 0 when it
    // was disabled before.
    int made;
    // Expected proxy calls for one read. With two reads, the raising case records 2 because a
    // failure does not retire the proxy.
    std::size_t calls;
  };
  const proxy_case cases[] = {
      {"raising", [] { script.raises = true; }, [](SettingsModule&) {}, 1, 1},
      {"marshaling off", [] {}, [](SettingsModule& m) { m.EnableRpcMarshaling(false); }, 0, 0},
      {"serving mode", [] {}, [](SettingsModule& m) { m.SetIntegrationMode(ModeService); }, 0, 0},
      {"factory makes none", [] { script.make = false; }, [](SettingsModule&) {}, 1, 0},
  };
  for (const proxy_case& c : cases) {
    SCOPED_TRACE(c.name);
    script.Reset();
    // The script is arranged before the module exists, while the configuration needs the module
    // and must come before its first read, since a proxy once made stays.
    c.arrange();
    auto module = MakeClientWithProxy();
    c.configure(*module);
    const auto local_store = module->GetFrontEnd().storages().getAccessor(L"mem", L"watched");
    std::wstring text;
    EXPECT_EQ(module->GetIniProperty(raw_.c_str(), L"Raw", L"Text", text), 0u);
    EXPECT_EQ(text, L"'raw'");  // the local store server's text read, unquoted
    std::int32_t number = 0;
    EXPECT_EQ(module->GetIniProperty(raw_.c_str(), L"Raw", L"Number", number), 0u);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(script.made, c.made);
    EXPECT_EQ(script.calls.size(), c.calls * 2);
    module.reset();
    // A proxy that raised skips TerminateStore, just as a missing one does, so the local store
    // goes on watching.
    EXPECT_TRUE(local_store->watching());  // no termination without a proxy answer
  }
}

TEST_F(StoreAccess, StoresThatNameFilesMustStayInsideTheirFolders) {
  struct store_case {
    const wchar_t* path;
    bool refused;
  };
  // The refused rows cover a backslash, a colon and two dots, also in the middle of a name as in
  // a..b. The passing rows have the dots in the section, a single dot, or a store type that does
  // not name a file, such as registry and mem.
  const store_case cases[] = {
      {L"wzcfg://..\\x/Common/Key", true},  {L"wzcfg://../Common/Key", true},
      {L"wzdef://a..b/Common/Key", true},   {L"rescfg://C:x/Common/Key", true},
      {L"wzcfg://sub\\settings/S/K", true}, {L"wzcfg://settings/../../S/K", false},  // ".." in the section
      {L"wzcfg://settings.v2/S/K", false},  {L"wzdef://config/S/K", false},
      {L"registry://a:b\\..c/S/K", false},  {L"mem://..\\x/S/K", false},
  };
  for (const store_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.path));
    const PropertyPath path(c.path);
    if (!c.refused) {
      EXPECT_NO_THROW(RequireStoreInsideItsFolder(path));
      // Also through the full parse, which shows that these paths are valid and not merely
      // accepted by the folder check.
      EXPECT_NO_THROW(ParseOutsidePath(c.path));
      continue;
    }
    try {
      ParseOutsidePath(c.path);
      ADD_FAILURE() << "not refused";
    } catch (const exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), "Illegal characters in path");
    }
  }
  try {
    // The store name is empty, so the validity check refuses the path before the folder check sees
    // it.
    ParseOutsidePath(L"wzcfg:///Common/Key");
    ADD_FAILURE() << "not refused";
  } catch (const exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 4317);
  }
}

// A peer's path names a store outside the folders: refused before any store (and so any file)
// is opened; the same path from a caller in this process is read from its store.
TEST_F(StoreAccess, PeerStoreOutsideTheFoldersIsRefusedBeforeAnyFileIsOpened) {
  auto module = MakeModule<SettingsModule>(ModeService);
  testing::CountingStoreFactory counting;
  // Replaces the accessor factory of the wzcfg schema by one that counts, so opening a store
  // becomes visible as a number.
  module->SetGenericAccessor(L"wzcfg", counting.factory());
  log::test::log_capture capture;
  for (const wchar_t* text : {L"wzcfg://..\\x/s/k", L"wzcfg://C:/s/k", L"wzcfg://..\\..\\etc\\passwd/s/k"}) {
    SCOPED_TRACE(root::to_narrow(text));
    std::wstring value;
    try {
      // The argument is evaluated before Read is entered, so a refused path never reaches the
      // dispatcher's read.
      module->GetDispatcher().Read(ParseOutsidePath(text), value);
      ADD_FAILURE() << "not refused";
    } catch (const exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 87);
    }
  }
  EXPECT_EQ(*counting.made, 0);
  EXPECT_FALSE(capture.contains("debug", "ini accessor for file"));
  std::wstring value;
  // The counterpart: the same path without the outside check does open a store. It shows that the
  // counter works, so the 0 above means something.
  EXPECT_EQ(module->GetDispatcher().Read(PropertyPath(L"wzcfg://..\\x/s/k"), value), 3u);
  EXPECT_EQ(*counting.made, 1);
}

// Writes and deletes take the proxy too, a list as its list text; a failing proxy leaves them to
// the local stores.
TEST_F(StoreAccess, WritesDeletesAndListingsGoThroughTheProxy) {
  // The explicit value types select the overloads, so the record below shows one proxy operation
  // for each kind of value.
  auto module = MakeClientWithProxy();
  EXPECT_EQ(module->SetProperty(L"wzcfg://settings/Common/A", std::int32_t{1}), 0u);
  EXPECT_EQ(module->SetProperty(L"wzcfg://settings/Common/B", std::int64_t{2}), 0u);
  EXPECT_EQ(module->SetProperty(L"wzcfg://settings/Common/C", std::wstring(L"c")), 0u);
  EXPECT_EQ(module->SetProperty(L"wzcfg://settings/Common/D", StringList{L"x;y", L"z"}), 0u);
  EXPECT_EQ(module->SetProperty(L"wzcfg://settings/Common/E", Blob{1}), 0u);
  EXPECT_EQ(module->SetIniProperty(raw_.c_str(), L"Raw", L"F", std::int32_t{3}), 0u);  // widened to 64 bits
  EXPECT_EQ(module->DeleteProperty(L"wzcfg://settings/Common/G"), 0u);
  // Without a key the whole section is meant, which the record shows as "Delete Common\" with
  // nothing after the backslash.
  EXPECT_EQ(module->DeleteKnownStoreProperty(0, L"Common", nullptr), 0u);
  StringList listed;
  EXPECT_EQ(module->EnumerateProperties(PropertyPath(L"wzcfg://settings/Common"), listed), 0u);
  EXPECT_EQ(script.calls,
            (std::vector<std::string>{"WriteInt32 Common\\A", "WriteInt64 Common\\B", "WriteText c Common\\C",
                                      "WriteText x\\;y;z Common\\D", "WriteBlob Common\\E", "WriteInt64 Raw\\F",
                                      "Delete Common\\G", "Delete Common\\", "Enumerate Common\\"}));
  // Nothing reached the local file.
  std::wstring text;
  // Asks the store server directly, because a read through the module would be answered by the
  // proxy.
  EXPECT_EQ(module->GetStoreServer().ReadText(MakeStoreRequest(*module, L"wzcfg://settings/Common/C"), text), 3u);

  // Second half: the proxy now raises, so the write and the delete have to take effect in the
  // local file, again checked past the proxy.
  script.Reset();
  script.raises = true;
  module = MakeClientWithProxy();
  EXPECT_EQ(module->SetProperty(L"wzcfg://settings/Common/C", std::wstring(L"local")), 0u);
  EXPECT_EQ(module->GetStoreServer().ReadText(MakeStoreRequest(*module, L"wzcfg://settings/Common/C"), text), 0u);
  EXPECT_EQ(text, L"local");
  EXPECT_EQ(module->DeleteProperty(L"wzcfg://settings/Common/C"), 0u);
  EXPECT_EQ(module->GetStoreServer().ReadText(MakeStoreRequest(*module, L"wzcfg://settings/Common/C"), text), 3u);
}

// Answers "app.settings.EnumerateProperties" while it lives: a fixed reply, or an error.
struct ScopedEnumerationAnswer : testing::ScopedRequestAnswer<EnumeratePropertiesInput, EnumeratePropertiesOutput> {
  // The callback fills the reply; when it throws instead, the asking side sees a failed request.
  explicit ScopedEnumerationAnswer(std::function<void(EnumeratePropertiesOutput&)> answer)
      : ScopedRequestAnswer(kEnumeratePropertiesRequest, std::move(answer)) {}
};

TEST_F(StoreAccess, EnumerationChecksTheSectionAndAsksTheServerFirstInAClient) {
  // Leaves a single key, so a local listing is exactly one path and cannot be confused with the
  // server's answer.
  WriteFile(ini_, "settings.ini", "[Common]\r\nLocal=1\r\n");
  auto client = MakeModule<SettingsModule>(ModeClientProcess);
  // Keeps the service proxy out of the way; whether the module asks the serving process depends on
  // its integration mode and is not affected.
  client->EnableRpcMarshaling(false);
  struct refused_case {
    const wchar_t* path;
    const char* message;
  };
  for (const refused_case& c :
       {refused_case{L"wzcfg://settings", "Property section cannot be empty"},
        refused_case{L"wzcfg://settings/***TaskGUID***", "Property path should have its wildcards already substituted"},
        refused_case{L"wzcfg://settings/***ProviderINI***",
                     "Property path should have its wildcards already substituted"}}) {
    SCOPED_TRACE(c.message);
    std::vector<PropertyPath> listed;
    try {
      EnumerateStoreProperties(*client, PropertyPath(c.path), listed);
      ADD_FAILURE() << "not refused";
    } catch (const exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  const PropertyPath common(L"wzcfg://settings/Common");
  auto texts = [](const std::vector<PropertyPath>& paths) {
    std::vector<std::wstring> out;
    for (const auto& path : paths) out.push_back(path.getRawText());
    return out;
  };
  {
    // The server's answer: its status and its paths.
    ScopedEnumerationAnswer answer([](EnumeratePropertiesOutput& reply) {
      reply.paths = {L"wzcfg://settings/Common/Remote", L"mem://m/s/k"};
    });
    std::vector<PropertyPath> listed;
    EXPECT_EQ(EnumerateStoreProperties(*client, common, listed), 0u);
    // The local key is not in the list: an answer stands in place of the local listing. The mem
    // path shows that the reply's paths are taken as they come, not limited to the section asked
    // for.
    EXPECT_EQ(texts(listed), (std::vector<std::wstring>{L"wzcfg://settings/Common/Remote", L"mem://m/s/k"}));
    EXPECT_EQ(listed[1].GetStoreType(), StoreType::Memory);
    EXPECT_EQ(answer.paths(), (std::vector<std::wstring>{L"wzcfg://settings/Common"}));
  }
  {
    ScopedEnumerationAnswer answer([](EnumeratePropertiesOutput& reply) {
      reply.paths = {L"ignored"};
      reply.status = 3;
    });
    std::vector<PropertyPath> listed;
    // Status 3 is handed on as the result, its path is dropped, and the local stores are not
    // tried.
    EXPECT_EQ(EnumerateStoreProperties(*client, common, listed), 3u);
    EXPECT_TRUE(listed.empty());
  }
  // Nobody answers, or the request fails: the local stores, logged unless the code is 2250.
  struct fallback_case {
    const char* name;
    std::function<void(EnumeratePropertiesOutput&)> answer;  // none: nobody answers
    bool logged;
  };
  const fallback_case cases[] = {
      {"nobody", nullptr, false},
      {"code 2250", [](EnumeratePropertiesOutput&) { throw exceptions::error(2250, "not connected"); }, false},
      {"code 5", [](EnumeratePropertiesOutput&) { throw exceptions::error(5, "refused"); }, true},
  };
  for (const fallback_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnumerationAnswer> answer;
    // Without a callback nothing is registered, which is how the case of nobody answering is made.
    if (c.answer) answer.emplace(c.answer);
    log::test::log_capture capture;
    std::vector<PropertyPath> listed;
    // All three cases succeed with the local key, so the caller cannot tell them apart; the log is
    // the one difference.
    EXPECT_EQ(EnumerateStoreProperties(*client, common, listed), 0u);
    EXPECT_EQ(texts(listed), (std::vector<std::wstring>{L"wzcfg://settings/Common/Local"}));
    EXPECT_EQ(capture.messages("error", "settings").size(), c.logged ? 1u : 0u);
  }
  // A serving module lists its own stores without asking.
  ScopedEnumerationAnswer answer([](EnumeratePropertiesOutput&) { ADD_FAILURE() << "asked"; });
  auto server = MakeModule<SettingsModule>(ModeService);
  std::vector<PropertyPath> listed;
  EXPECT_EQ(EnumerateStoreProperties(*server, common, listed), 0u);
  EXPECT_EQ(texts(listed), (std::vector<std::wstring>{L"wzcfg://settings/Common/Local"}));
  // The answer above is still registered and would fail the test if asked, so this also shows that
  // an invalid path raises before anything is sent.
  EXPECT_THROW(SendEnumerateRequest(PropertyPath(L"wzcfg:///Common"), listed), exceptions::property_error);
}

// Threads whose first store operations race: one proxy is made, every answer is the proxy's, and
// destroying the module waits for the termination tasks that the answers started.
using StoreAccessConcurrency = StoreAccess;

TEST_F(StoreAccessConcurrency, RacingFirstUsesMakeOneProxyAndDestructionWaitsForTerminations) {
  auto module = MakeClientWithProxy();
  constexpr int kThreads = 8;
  // Set after the module was made, which is early enough because the factory runs on the first
  // operation and not at construction.
  script.hold_until_arrived = kThreads;
  std::atomic<int> ready = 0;
  std::atomic<int> proxy_answers = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // A starting gate: no thread goes on until all eight are running, so that their first
      // operations fall close together.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      // Must stay ahead of the first operation: the factory waits for this count with the holder's
      // lock held, and a thread that asked for the lock first would never get to raise it.
      ++script.arrived;
      for (int round = 0; round < 20; ++round) {
        std::int32_t number = 0;
        // The value is checked along with the result, since a read that slipped to the local file
        // would also return 0, but with 5.
        if (module->GetIniProperty(raw_.c_str(), L"Raw", L"Number", number) == 0 && number == 32) ++proxy_answers;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(script.made, 1);
  // 8 threads with 20 rounds make 160 reads, and not one may have been answered locally, even
  // while the proxy was still being made.
  EXPECT_EQ(proxy_answers, kThreads * 20);
  // Opened after the threads are done, so it is this store that the direct TerminateStore call
  // below has to deal with, right before the module goes away.
  const auto local_store = module->GetFrontEnd().storages().getAccessor(L"mem", L"late");
  module->GetStoreServer().TerminateStore();
  module.reset();
  EXPECT_FALSE(local_store->notifying());
}

}  // namespace
}  // namespace qel::settings
