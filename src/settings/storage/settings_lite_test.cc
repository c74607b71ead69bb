// The light front end: one accessor per (scheme, store), aliases, location storages before
// generic ones, the defaults behind every read, subscriptions and the stop flags.
#include "settings/storage/settings_lite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/testing/log_capture.h"
#include "platform/ntldr.h"
#include "settings/property_error.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_lite {
namespace {

using settings::testing::ChangeRecorder;
using settings::testing::RecordingAccessor;
using settings_accessor::MapAccessor;
using Lines = std::vector<std::string>;

PropertyPath FrontPath(const wchar_t* text) { return PropertyPath(text); }
Value FrontText(const wchar_t* text) { return Value(std::wstring(text)); }

// A factory that counts the accessors it makes.
struct CountingFactory {
  // The returned function keeps a pointer to this object, so the counter must stay alive and in
  // place for as long as a front end can still call the factory.
  GenericAccessorFactory factory() {
    return [this](std::wstring_view location) -> std::shared_ptr<settings_accessor::AccessorBase> {
      ++made;
      locations.push_back(std::wstring(location));
      return std::make_shared<MapAccessor>();
    };
  }
  int made = 0;
  std::vector<std::wstring> locations;
};

// Each call gives a new empty map, so two locations never share values and a value seen twice must
// come from an accessor that was kept.
GenericAccessorFactory PlainFactory() {
  return [](std::wstring_view) { return std::make_shared<MapAccessor>(); };
}

TEST(SettingsLite, OneGenericAccessorPerSchemeAndLocation) {
  SettingsLite lite;
  CountingFactory counting;
  log::test::log_capture capture;
  EXPECT_EQ(lite.SetGenericAccessor(L"wzcfg", counting.factory()), 0u);
  // The read finds no value, yet it already makes the accessor and keeps it. The spelling of this
  // path, settings in small letters, is what the factory and the log receive.
  EXPECT_FALSE(lite.Read(FrontPath(L"wzcfg://settings/Common/PropertyCommunity")));
  // Another letter case of scheme and store leads to the same table entry, so the factory is not
  // asked again and made stays 1 below.
  lite.Write(FrontPath(L"WZCFG://Settings/Common/PropertyCommunity"), Value(std::int32_t{1}));
  EXPECT_EQ(lite.Read(FrontPath(L"wzcfg://SETTINGS/common/propertycommunity")), Value(std::int32_t{1}));
  EXPECT_EQ(counting.made, 1);
  EXPECT_EQ(counting.locations, (std::vector<std::wstring>{L"settings"}));
  lite.Read(FrontPath(L"wzcfg://other/Common/Key"));
  EXPECT_EQ(counting.made, 2);
  // The whole list is compared, so a second accessor made for a pair already known would show as
  // an extra line, even if its values happened to agree.
  EXPECT_EQ(
      capture.messages("debug", "settings_lt"),
      (Lines{"generic accessor for scheme wzcfg set", "added generic storage for scheme wzcfg and location settings",
             "added generic storage for scheme wzcfg and location other"}));
}

TEST(SettingsLite, AliasesLeadToTheStoreAndItsDefaults) {
  SettingsLite lite;
  lite.SetGenericAccessor(L"wzcfg", PlainFactory());
  lite.AddSchemeAlias(L"bexalcfg", L"wzcfg");
  lite.AddLocationAlias(L"wzcfg", L"bexal5", L"settings");
  EXPECT_EQ(lite.normalizePath(FrontPath(L"bexalcfg://bexal5/Common/PropertyCommunity")).getRawText(),
            L"wzcfg://settings/Common/PropertyCommunity");
  // The default is set under the real name and read under the alias, so the read must look up
  // defaults with the normalized path and not with the text it was given.
  lite.defaults().Set(FrontPath(L"wzcfg://settings/Common/PropertyCommunity"), FrontText(L"1"));
  auto value = lite.Read(FrontPath(L"bexalcfg://bexal5/Common/PropertyCommunity"));
  ASSERT_TRUE(value);
  EXPECT_EQ(to_wstring(*value), L"1");
  EXPECT_TRUE(value->is_default);
  // A written value hides the default of the same path, and is_default is how a caller tells the
  // two apart.
  lite.Write(FrontPath(L"wzcfg://settings/Common/PropertyCommunity"), FrontText(L"0"));
  value = lite.Read(FrontPath(L"bexalcfg://bexal5/Common/PropertyCommunity"));
  ASSERT_TRUE(value);
  EXPECT_EQ(to_wstring(*value), L"0");
  EXPECT_FALSE(value->is_default);
}

TEST(SettingsLite, LocationStorageComesBeforeGeneric) {
  SettingsLite lite;
  CountingFactory counting;
  lite.SetGenericAccessor(L"wzdef", counting.factory());
  auto located = std::make_shared<RecordingAccessor>();
  // The capture starts after the factory is set, so the line about the generic accessor is not
  // part of the list expected at the end.
  log::test::log_capture capture;
  lite.storages().addLocationStorage(L"wzdef", L"config", located);
  lite.Read(FrontPath(L"WZDEF://Config/Common/Key"));
  EXPECT_EQ(counting.made, 0);
  // The recorded call proves that the location storage itself was asked; the factory count of 0
  // alone would also fit a read that reached nothing.
  EXPECT_EQ(located->Calls(), (Lines{"Read Common\\Key"}));
  lite.storages().removeLocationStorage(L"wzdef", L"config");
  // Removing a pair that was never added changes no table, but it is logged like a real removal,
  // hence the third line below.
  lite.storages().removeLocationStorage(L"wzdef", L"never");
  // With the location storage gone, the same pair falls through to the generic storages, and only
  // now is the factory called for the first time.
  lite.Read(FrontPath(L"wzdef://config/Common/Key"));
  EXPECT_EQ(counting.made, 1);
  EXPECT_EQ(capture.messages("debug", "settings_lt"),
            (Lines{"added location storage for scheme wzdef and location config",
                   "removed location storage for scheme wzdef and location config",
                   "removed location storage for scheme wzdef and location never",
                   "added generic storage for scheme wzdef and location config"}));
}

TEST(SettingsLite, ReplacedFactoryMakesNewAccessors) {
  SettingsLite lite;
  CountingFactory first, second;
  log::test::log_capture capture;
  lite.SetGenericAccessor(L"mem", first.factory());
  lite.Write(FrontPath(L"mem://a/S/k"), FrontText(L"x"));
  // MEM names the same table entry as mem, so this call drops the accessor made for location a
  // together with the value x, and then replaces the factory.
  lite.SetGenericAccessor(L"MEM", second.factory());
  EXPECT_FALSE(lite.Read(FrontPath(L"mem://a/S/k")));  // a new, empty accessor
  EXPECT_EQ(first.made, 1);
  EXPECT_EQ(second.made, 1);
  // The line about deleted storages appears once, because the first SetGenericAccessor found no
  // generic storage to drop. It comes before the line about the new factory and carries the
  // caller's spelling of the scheme.
  EXPECT_EQ(capture.messages("debug", "settings_lt"),
            (Lines{"generic accessor for scheme mem set", "added generic storage for scheme mem and location a",
                   "storages for scheme MEM deleted", "generic accessor for scheme MEM set",
                   "added generic storage for scheme mem and location a"}));
}

TEST(SettingsLite, DeleteAndEnumerate) {
  SettingsLite lite;
  lite.SetGenericAccessor(L"mem", PlainFactory());
  for (const wchar_t* key : {L"a", L"b"}) lite.Write(PropertyPath(L"mem", L"store", L"S", key), FrontText(L"1"));
  lite.Write(FrontPath(L"mem://store/T/c"), FrontText(L"1"));
  lite.Delete(FrontPath(L"mem://store/S/a"));
  auto listed = lite.Enumerate(FrontPath(L"MEM://Store/S"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].getRawText(), L"MEM://Store/S/b");
  // A path without a key stands for its whole section: b goes with S, while c in section T must
  // survive.
  lite.Delete(FrontPath(L"mem://store/S"));
  EXPECT_TRUE(lite.Enumerate(FrontPath(L"mem://store/S")).empty());
  EXPECT_EQ(lite.Enumerate(FrontPath(L"mem://store/T")).size(), 1u);
}

TEST(SettingsLite, FailuresOfTheAccessorSources) {
  SettingsLite lite;
  // A scheme without a factory fails inside the storages with their own message, which reaches the
  // caller of Read unchanged.
  try {
    lite.Read(FrontPath(L"nothing://store/S/k"));
    ADD_FAILURE() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "no accessor for scheme nothing");
  }
  // An empty pointer kept in the table counts as a miss at the next look-up, so this factory is
  // asked again, and none of the four operations below may go on with the empty accessor.
  lite.SetGenericAccessor(L"empty", [](std::wstring_view) { return nullptr; });
  for (const auto& operation :
       std::vector<std::function<void()>>{[&] { lite.Read(FrontPath(L"empty://store/S/k")); },
                                          [&] { lite.Write(FrontPath(L"empty://store/S/k"), Value(true)); },
                                          [&] { lite.Delete(FrontPath(L"empty://store/S/k")); },
                                          [&] { lite.Enumerate(FrontPath(L"empty://store/S")); }}) {
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const exceptions::property_error& e) {
      EXPECT_STREQ(e.what(), "could not create accessor");
    }
  }
  int calls = 0;
  lite.SetGenericAccessor(L"throws", [&](std::wstring_view) -> std::shared_ptr<settings_accessor::AccessorBase> {
    ++calls;
    throw std::runtime_error("factory failed");
  });
  EXPECT_THROW(lite.Read(FrontPath(L"throws://store/S/k")), std::runtime_error);
  // The exception leaves the storages before an entry is made and unwinding releases the exclusive
  // lock. If it stayed held, this second read would hang instead of calling the factory again.
  EXPECT_THROW(lite.Read(FrontPath(L"throws://store/S/k")), std::runtime_error);
  EXPECT_EQ(calls, 2);  // nothing was entered
}

// For requesters that may name any store: an accessor whose store does not exist is made, asked
// and let go; only the defaults answer. One that exists, or one already kept, is used as Read
// uses it.
TEST(SettingsLite, ReadingAStoreThatDoesNotExistKeepsNothing) {
  SettingsLite lite;
  CountingFactory counting;
  lite.SetGenericAccessor(L"mem", counting.factory());
  lite.defaults().Set(FrontPath(L"mem://absent/S/defaulted"), FrontText(L"d"));
  // Each round makes two accessors, one for the read and one for the enumeration. That is 50 times
  // 2, and the read of the defaulted key below adds one, which gives the 101 expected.
  for (int n = 0; n < 50; ++n) {
    // Set to true first, so that the check below shows the call itself clearing it.
    bool exists = true;
    EXPECT_FALSE(lite.ReadExisting(PropertyPath(L"mem", L"absent" + std::to_wstring(n), L"S", L"k"), exists));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(lite.EnumerateExisting(PropertyPath(L"mem", L"absent" + std::to_wstring(n), L"S", L"")).empty());
  }
  bool exists = true;
  // The default answers although no accessor is left to ask, so a value in hand does not mean that
  // the store exists; the caller has to look at both.
  const auto defaulted = lite.ReadExisting(FrontPath(L"mem://absent/S/defaulted"), exists);
  ASSERT_TRUE(defaulted);
  EXPECT_TRUE(defaulted->is_default);
  EXPECT_FALSE(exists);
  EXPECT_EQ(lite.storages().genericStorageCount(), 0u);
  EXPECT_EQ(counting.made, 101);  // each asked once, none kept
  // Write takes the ordinary way, which keeps the accessor it makes. The calls below then find it
  // in the table and count the store as existing.
  lite.Write(FrontPath(L"mem://kept/S/k"), FrontText(L"1"));
  EXPECT_EQ(lite.ReadExisting(FrontPath(L"mem://kept/S/k"), exists), FrontText(L"1"));
  EXPECT_TRUE(exists);
  EXPECT_EQ(lite.EnumerateExisting(FrontPath(L"mem://kept/S")).size(), 1u);
  EXPECT_EQ(lite.storages().genericStorageCount(), 1u);
}

// An accessor that its caller holds outlives the front end; its later reports reach nothing.
TEST(SettingsLite, AnAccessorThatOutlivesTheFrontEndReportsToNothing) {
  // Held by pointer so that the front end can be destroyed in the middle of the test while the
  // accessor lives on.
  auto lite = std::make_unique<SettingsLite>();
  lite->SetGenericAccessor(L"mem", PlainFactory());
  ChangeRecorder changes;
  auto handle = lite->Subscribe(changes.path_callback(), PropertyPath());
  lite->Write(FrontPath(L"mem://m/S/k"), FrontText(L"1"));
  // The pair is already in the table from the write above, so this is the very accessor the front
  // end uses, with its change callback set, and not a new one.
  const auto accessor = lite->storages().getAccessor(L"mem", L"m");
  handle.reset();
  lite.reset();
  // The accessor's callback shares ownership of the link, so the link object still exists here; it
  // was closed when the storages were destroyed and passes nothing on.
  accessor->Write(L"S", L"k", FrontText(L"2"));  // reported through the storages' callback
  EXPECT_EQ(changes.Take(), (Lines{"added mem://m/S/k 7:1"}));
}

TEST(SettingsLite, SubscriptionsReceiveTheChangesTheirFilterMatches) {
  SettingsLite lite;
  lite.SetGenericAccessor(L"wzcfg", PlainFactory());
  ChangeRecorder store_only, everything;
  // A filter of scheme and store alone covers every section and key below it, in any letter case.
  // The empty path used for the next two subscriptions matches every change.
  auto store_handle = lite.Subscribe(store_only.path_callback(), FrontPath(L"WZCFG://Settings"));
  auto all_handle = lite.Subscribe(everything.path_callback(), PropertyPath());
  // This subscriber throws at every change. The writes must still succeed and the other two
  // subscribers must still be told, so its errors may end only in the log.
  auto failing = lite.Subscribe(
      [](settings_accessor::ChangeType, const PropertyPath&, const Value&) { throw exceptions::error(5, "refused"); },
      PropertyPath());
  log::test::log_capture capture;
  lite.Write(FrontPath(L"wzcfg://settings/Common/A"), FrontText(L"1"));
  lite.Write(FrontPath(L"wzcfg://other/Common/B"), FrontText(L"2"));
  lite.Delete(FrontPath(L"wzcfg://settings/Common/A"));
  // A removal is reported with an empty value; the change in the store named other is absent, as
  // the filter does not cover it.
  EXPECT_EQ(store_only.Take(),
            (Lines{"added wzcfg://settings/Common/A 7:1", "removed wzcfg://settings/Common/A empty"}));
  EXPECT_EQ(everything.Take(), (Lines{"added wzcfg://settings/Common/A 7:1", "added wzcfg://other/Common/B 7:2",
                                      "removed wzcfg://settings/Common/A empty"}));
  EXPECT_EQ(capture.messages("warning", "settings_lt").size(), 3u);  // the failing subscriber, each time
  store_handle.reset();
  lite.Write(FrontPath(L"wzcfg://settings/Common/A"), FrontText(L"3"));
  // Dropping the handle ends the subscription, so the write just made reaches only the subscriber
  // of everything.
  EXPECT_TRUE(store_only.Take().empty());
  // Take hands out what gathered since the last Take, so one line is left here: the write of 3,
  // without the three lines checked before.
  EXPECT_EQ(everything.Take().size(), 1u);
}

TEST(SettingsLite, StopFlagsReachLaterStorages) {
  SettingsLite lite;
  lite.SetGenericAccessor(L"mem", PlainFactory());
  auto early = std::make_shared<MapAccessor>();
  lite.storages().addLocationStorage(L"wzdef", L"config", early);
  auto object = std::make_shared<MapAccessor>();
  lite.storages().addObjectStorage(L"C:/Data/File.ini", object);
  // The read is there only to make a generic storage, so that all three kinds, location, object
  // and generic, exist before the flags change.
  lite.Read(FrontPath(L"mem://a/S/k"));
  auto generic = lite.storages().getAccessor(L"mem", L"a");
  // The flag is cleared before the accessors are told, so that one added between the two calls
  // already starts without notifying.
  lite.storages().disableNotifying();
  // 1 stops notifying and leaves watching on, as the loop checks for the location and the object
  // storage.
  lite.storages().stopWatching(1);
  for (const auto& accessor : {early, object}) {
    EXPECT_FALSE(accessor->notifying());
    EXPECT_TRUE(accessor->watching());
  }
  EXPECT_FALSE(generic->notifying());
  lite.storages().stopWatching(7);  // neither
  EXPECT_TRUE(early->watching());
  auto later = std::make_shared<MapAccessor>();
  lite.storages().addLocationStorage(L"wzdef", L"later", later);
  EXPECT_FALSE(later->notifying());
  // This accessor is made by the look-up itself, after the flag was cleared, so it shows that the
  // generic way applies the flags as well.
  EXPECT_FALSE(lite.storages().getAccessor(L"mem", L"b")->notifying());
  lite.storages().disableWatching();
  lite.storages().stopWatching(0);
  // The call with 0 reaches accessors held before and after the first stop alike; later was added
  // while watching was still on.
  EXPECT_FALSE(early->watching() || later->watching() || object->watching());
  auto another = std::make_shared<MapAccessor>();
  log::test::log_capture capture;
  lite.storages().addObjectStorage(L"c:/data/file.ini", another);
  EXPECT_FALSE(another->watching() || another->notifying());
  // Object names are file paths: another spelling names another object.
  EXPECT_EQ(lite.storages().findObjectStorage(L"c:/data/file.ini"), another);
  // Had the names been compared without case, the accessor added last would have replaced this
  // one, and the look-up would return the wrong object.
  EXPECT_EQ(lite.storages().findObjectStorage(L"C:/Data/File.ini"), object);
  EXPECT_EQ(lite.storages().findObjectStorage(L"C:/DATA/FILE.INI"), nullptr);
  EXPECT_EQ(capture.messages("debug", "settings_lt"), (Lines{"added storage for object c:/data/file.ini"}));
}

}  // namespace
}  // namespace qel::settings_lite

namespace qel::settings_lite {
namespace {

// In a child process, since the shutdown state cannot be left again: a factory holds the
// storages lock (for at most 10 s), and once shutdown has begun other lookups go past that lock.
int RunShutdownScenario() {
  SettingsLite lite;
  // Guards entered and finished, which the two threads use to tell each other how far they are.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, finished = false;
  std::atomic<bool> held_too_long{false};
  lite.SetGenericAccessor(L"blocked", [&](std::wstring_view) -> std::shared_ptr<settings_accessor::AccessorBase> {
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    // The wait gives up the mutex, so the main thread can set finished. If a look-up below did
    // block on the storages lock, finished would never come in time; after 10 s the wait returns
    // false and the scenario fails instead of hanging.
    held_too_long = !changed.wait_for(guard, std::chrono::seconds(10), [&] { return finished; });
    return nullptr;
  });
  lite.SetGenericAccessor(L"mem", PlainFactory());
  std::thread holder([&] {
    // The factory returns no accessor, so this read ends in a property_error. Uncaught, it would
    // leave the thread function and terminate the process.
    try {
      lite.Read(FrontPath(L"blocked://store/S/k"));
    } catch (const exceptions::property_error&) {
    }
  });
  {
    // Waiting for entered makes sure that the factory is running, and so the storages lock is held
    // exclusively, before shutdown begins. Otherwise the look-ups could pass without meeting a
    // held lock.
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return entered; });
  }
  platform::begin_exit_processing();
  // The pair is new, so this write needs the exclusive storages lock to make its accessor, the
  // very lock the other thread is holding.
  lite.Write(FrontPath(L"mem://store/S/k"), Value(true));
  lite.defaults().Set(FrontPath(L"mem://store/S/d"), Value(true));
  const bool read = lite.Read(FrontPath(L"mem://store/S/k")).has_value();
  {
    std::lock_guard guard(lock);
    finished = true;
    changed.notify_all();
  }
  // The thread uses locals of this function by reference, so it must end before they do.
  holder.join();
  // 0 needs both results: the value written during shutdown was read back, and the factory was
  // released before its wait ran out.
  return read && !held_too_long ? 0 : 1;
}

TEST(SettingsLiteDeathTest, LocksAreSkippedWhileTheProcessShutsDown) {
  // The scenario runs in the child process, and std::_Exit ends that child at once with the result
  // as its exit code, without running static destructors in the shutdown state.
  EXPECT_EXIT(std::_Exit(RunShutdownScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::settings_lite
