// Change notifications of the settings module: from a store's report to the watchers' slots and
// the endpoint's peers, and the handlers of the settings events by mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "log/testing/log_capture.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "settings/messages/settings_event_data.h"
#include "settings/module/settings_module.h"
#include "settings/property_error.h"
#include "settings/storage/values/value_conversions.h"
#include "settings/testing/module_testing.h"
#include "settings/testing/recording_rpc_module.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::settings::changes_test {
namespace {

using settings_lite::Value;
using testing::CachingSettingsModule;
using testing::ScopedRecordingEndpoint;
using namespace std::chrono_literals;

// The settings test program has no bridge: the recording module fills the RPC slot.
const bool rpc_module_installed =
    (event_routing::rpc::detail::SetRpcModuleFactory(&testing::AcquireRecordingRpcModule), true);

// What the watchers' slots saw, in order, with the thread each ran on.
class SlotRecorder {
 public:
  struct call {
    std::string kind;  // "text" or "value"
    std::wstring path;
    std::optional<Value> value;
    std::thread::id thread;
  };

  TextChangeCallback Text() {
    return [this](std::wstring path) { Add({"text", std::move(path), std::nullopt, std::this_thread::get_id()}); };
  }
  ValueChangeCallback ValueSlot() {
    return [this](const PropertyPath& path, const Value& value) {
      Add({"value", path.GetText(), value, std::this_thread::get_id()});
    };
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return calls_.size() >= count; });
  }
  std::vector<call> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> kinds;
    for (const call& c : Calls()) kinds.push_back(c.kind + " " + root::to_narrow(c.path));
    return kinds;
  }

 private:
  void Add(call c) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(c));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<call> calls_;
};

class ChangeNotificationsConcurrency : public testing::SandboxStores {
 protected:
  std::shared_ptr<CachingSettingsModule> module_;
  SlotRecorder slots_;
  std::vector<boost::signals2::scoped_connection> connections_;

  void Watch(const wchar_t* path, bool with_value) {
    if (with_value)
      connections_.emplace_back(module_->WatchProperty(slots_.ValueSlot(), PropertyPath(path)));
    else
      connections_.emplace_back(module_->WatchProperty(slots_.Text(), PropertyPath(path)));
  }
  void TearDown() override {
    connections_.clear();
    module_.reset();
  }
  // An outside edit in one step, as editors save: a watcher never sees a half-written file.
  static void ReplaceFile(const std::wstring& folder, const char* name, const std::string& content) {
    const std::string path = root::to_narrow(folder) + "/" + name;
    std::ofstream(path + ".new", std::ios::binary) << content;
    std::filesystem::rename(path + ".new", path);
  }
};

// Writes and outside edits reach the slots on a task thread: a value watcher gets the value and
// then the plain path, a path watcher only the path.
TEST_F(ChangeNotificationsConcurrency, WritesReachTheSlotsOnATaskThreadValueFirst) {
  for (Mode mode : {ModeLocalStores, ModeService}) {
    SCOPED_TRACE(mode);
    module_ = MakeModule(mode);
    SlotRecorder slots;
    std::vector<boost::signals2::scoped_connection> kept;
    kept.emplace_back(module_->WatchProperty(slots.ValueSlot(), PropertyPath(L"mem://m/both")));
    kept.emplace_back(module_->WatchProperty(slots.Text(), PropertyPath(L"mem://m/both")));
    kept.emplace_back(module_->WatchProperty(slots.Text(), PropertyPath(L"mem://m/plain")));
    ASSERT_EQ(module_->SetProperty(L"mem://m/both/k", std::int32_t{7}), 0u);
    ASSERT_TRUE(slots.WaitFor(2));
    ASSERT_EQ(module_->SetProperty(L"mem://m/plain/k", std::wstring(L"x")), 0u);
    ASSERT_TRUE(slots.WaitFor(3));
    EXPECT_EQ(slots.Kinds(),
              (std::vector<std::string>{"value mem://m/both/k", "text mem://m/both/k", "text mem://m/plain/k"}));
    const auto calls = slots.Calls();
    EXPECT_EQ(calls[0].value, Value(std::int32_t{7}));
    for (const auto& c : calls) EXPECT_NE(c.thread, std::this_thread::get_id());
    kept.clear();
    module_.reset();
  }
}

TEST_F(ChangeNotificationsConcurrency, OutsideEditsOfAnIniFileReachTheSlotsOnATaskThread) {
  WriteFile(ini_, "settings.ini", "[Common]\r\nKey=1\r\n");
  module_ = MakeModule(ModeService);
  ASSERT_EQ(module_->GetPropertyOrDefault(L"wzcfg://settings/Common/Key", std::int32_t{0}), 1);
  Watch(L"wzcfg://settings/Common/Key", true);
  ReplaceFile(ini_, "settings.ini", "[Common]\r\nKey=2\r\n");
  ASSERT_TRUE(slots_.WaitFor(1));
  const auto call = slots_.Calls().front();
  EXPECT_EQ(call.kind, "value");
  EXPECT_EQ(call.path, L"wzcfg://settings/Common/Key");
  ASSERT_TRUE(call.value);
  EXPECT_EQ(settings_lite::to_int32(*call.value), 2);
  EXPECT_NE(call.thread, std::this_thread::get_id());
}

// The value is read again after the report, outside the reporting store's locks: reading it on
// the reporting thread re-entered the aggregating store that holds its record mutex.
TEST_F(ChangeNotificationsConcurrency, AnEditedConfigDefValueIsAnnouncedWithoutDeadlock) {
  WriteFile(def_, "config.def", "[Common]\r\nKey=1\r\n");
  WriteFile(def_, "extra.def", "[Common]\r\nKey=9\r\n");
  module_ = MakeModule(ModeLocalStores);
  // With two stores behind "wzdef://config", the aggregate reports a change of a value it has
  // handed out with its record mutex held.
  module_->Paths().ModifyConfigStores(
      [](ConfigStoreList& stores) { stores.emplace_back(StoreType::Defaults, L"extra"); });
  ASSERT_EQ(module_->GetPropertyOrDefault(L"wzdef://config/Common/Key", std::int32_t{0}), 1);
  Watch(L"wzdef://config/Common/Key", true);
  Watch(L"wzdef://config/Common/Key", false);
  ReplaceFile(def_, "config.def", "[Common]\r\nKey=5\r\n");
  ASSERT_TRUE(slots_.WaitFor(2, 10s)) << "no announcement within 10 s";
  EXPECT_EQ(slots_.Kinds(),
            (std::vector<std::string>{"value wzdef://config/Common/Key", "text wzdef://config/Common/Key"}));
  const std::optional<Value> value = slots_.Calls().front().value;
  ASSERT_TRUE(value);
  EXPECT_EQ(settings_lite::to_int32(*value), 5);
}

// Without watchers no task is made; registry changes are never announced; a value of a kind
// without an event ends the task and sends nothing.
TEST_F(ChangeNotificationsConcurrency, SilentChanges) {
  ScopedRecordingEndpoint endpoint;
  module_ = MakeModule(ModeService);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/unwatched", std::int32_t{1}), 0u);
  EXPECT_EQ(module_->AnnouncementTasksMade(), 0u);  // both lists empty
  EXPECT_THROW(Watch(L"registry://LocalMachine/Watched", false), exceptions::property_error);
  Watch(L"mem://m/u", true);
  ASSERT_EQ(module_->SetProperty(L"registry://LocalMachine/Watched/Value", std::int32_t{1}), 0u);
  EXPECT_EQ(module_->AnnouncementTasksMade(), 0u);  // a registry change has no entry
  module_->GetFrontEnd().Write(PropertyPath(L"mem://m/u/k"), Value(std::uint32_t{5}));
  ASSERT_TRUE(slots_.WaitFor(1));
  module_.reset();  // waits for the task
  // The unsigned value reached the value slot; then the task ended: no plain path, nothing sent.
  EXPECT_EQ(slots_.Kinds(), (std::vector<std::string>{"value mem://m/u/k"}));
  EXPECT_TRUE(endpoint->Sent().empty());
}

TEST_F(ChangeNotificationsConcurrency, WithBothListsEmptyNoTaskIsMade) {
  module_ = MakeModule(ModeService);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/k", std::int32_t{1}), 0u);
  // Cached: the cache reports the next change whatever the path's notification kind.
  ASSERT_EQ(module_->GetPropertyOrDefault(L"mem://m/s/k", std::int32_t{0}), 1);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/k", std::int32_t{3}), 0u);
  EXPECT_EQ(module_->AnnouncementTasksMade(), 0u);
  Watch(L"mem://m/s", false);
  ASSERT_EQ(module_->SetProperty(L"mem://m/s/k", std::int32_t{2}), 0u);
  EXPECT_EQ(module_->AnnouncementTasksMade(), 1u);
  EXPECT_TRUE(slots_.WaitFor(1));
}

// Without an endpoint a serving process only warns, in its two words.
TEST_F(ChangeNotificationsConcurrency, WithoutAnEndpointTheBroadcastsWarn) {
  log::test::log_capture log;
  module_ = MakeModule(ModeService);
  Watch(L"mem://m/w", true);
  ASSERT_EQ(module_->SetProperty(L"mem://m/w/k", std::int32_t{1}), 0u);
  ASSERT_TRUE(slots_.WaitFor(1));
  module_.reset();  // waits for the task
  EXPECT_EQ(log.messages("warning", "settings"),
            (std::vector<std::string>{"Could not broadcast property change event for path 'mem://m/w/k'",
                                      "Could not broadcast string property change event for path 'mem://m/w/k'"}));
}

// A serving process sends the typed event and then the plain one to the endpoint's peers.
TEST_F(ChangeNotificationsConcurrency, AServingProcessBroadcastsEachKindsEvent) {
  ScopedRecordingEndpoint endpoint;
  module_ = MakeModule(ModeService);
  Watch(L"mem://m/v", true);
  struct kind_case {
    const wchar_t* key;
    Value value;
    const char* event;
  };
  const kind_case cases[] = {
      {L"mem://m/v/b", Value(true), kPropertyChangedBoolEvent},
      {L"mem://m/v/i", Value(std::int32_t{-3}), kPropertyChangedInt32Event},
      {L"mem://m/v/l", Value(std::int64_t{1} << 40), kPropertyChangedInt64Event},
      {L"mem://m/v/s", Value(std::wstring(L"t")), kPropertyChangedStringEvent},
      {L"mem://m/v/v", settings_lite::make_string_list_value({L"a", L"b"}), kPropertyChangedStringVectorEvent},
      {L"mem://m/v/x", Value(settings_lite::Blob{0, 255}), kPropertyChangedBlobEvent},
  };
  std::size_t seen = 0;
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.event);
    module_->GetFrontEnd().Write(PropertyPath(c.key), c.value);
    ++seen;
    // One change at a time: each waits for its announcement.
    ASSERT_TRUE(slots_.WaitFor(seen) && endpoint->WaitFor(2 * seen));
  }
  // Removing a value announces the empty value.
  ASSERT_EQ(module_->DeleteProperty(L"mem://m/v/b"), 0u);
  ++seen;
  ASSERT_TRUE(slots_.WaitFor(seen) && endpoint->WaitFor(2 * seen));
  std::vector<std::string> expected;
  for (const kind_case& c : cases) expected.insert(expected.end(), {c.event, kPropertyChangedEvent});
  expected.insert(expected.end(), {kPropertyChangedNullEvent, kPropertyChangedEvent});
  const auto sent = endpoint->Sent();
  EXPECT_EQ(endpoint->SentPaths(), expected);
  ASSERT_EQ(sent.size(), expected.size());
  const auto* blob = serialization::data_cast<PropertyChangedBlobData>(sent[10].data);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(std::get<0>(*blob), L"mem://m/v/x");
  EXPECT_EQ(std::get<1>(*blob), (std::vector<std::byte>{std::byte{0}, std::byte{255}}));
  std::wstring buffer;
  const std::wstring* plain = serialization::wstring_value_cast(sent[11].data, buffer);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(*plain, L"mem://m/v/x");
  const auto* null = serialization::data_cast<PropertyChangedNullData>(sent[12].data);
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(std::get<0>(*null), L"mem://m/v/b");
  // The typed event is delivered before the plain one goes: it waits for its delivery, up to the
  // bridge's time-out of an event; the plain one is sent with no parameters.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].path);
    if (i % 2 == 0) {
      ASSERT_EQ(sent[i].parameters.size(), 1u);
      EXPECT_EQ(sent[i].parameters.at("synchronous").number, 30000);
    } else {
      EXPECT_TRUE(sent[i].parameters.empty());
    }
  }
}

// A change in the secondary store also changes the main path it stands for.
TEST_F(ChangeNotificationsConcurrency, SecondaryStoreChangesReachTheirMainPathsCacheEntry) {
  module_ = MakeModule(ModeService);
  struct derived_case {
    const wchar_t* changed;
    const wchar_t* main;
    std::uint32_t tag;
  };
  const derived_case cases[] = {
      {L"wzdef://config/Settings.Common.const/Key", L"wzcfg://settings/Common/Key", source_tag::override_key},
      {L"wzdef://config/Settings.Common/Other", L"wzcfg://settings/Common/Other", source_tag::fallback_key},
      {L"wzdef://config/Servers.A.B/Key", L"wzcfg://servers/A.B/Key", source_tag::fallback_key},
  };
  // The store's report of a write may come from another of its threads: each case waits for
  // the report of its write to have reached the cache. Shared, since a report may still be in
  // the hook when the test ends.
  struct applied_reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::wstring> paths;  // under lock
  };
  const auto applied = std::make_shared<applied_reports>();
  SettingsModule::SetAppliedChangeHook([applied](const PropertyPath& path, const Value&) {
    std::lock_guard guard(applied->lock);
    applied->paths.push_back(path.GetText());
    applied->changed.notify_all();
  });
  for (const derived_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.changed));
    // Read once: cached as not found, which any source replaces.
    EXPECT_EQ(module_->GetPropertyOrDefault(c.main, L"none"), L"none");
    EXPECT_EQ(module_->CachedTag(c.main), source_tag::not_found);
    module_->GetFrontEnd().Write(PropertyPath(c.changed), Value(std::wstring(L"new")));
    {
      const std::wstring reported = PropertyPath(c.changed).GetText();
      std::unique_lock guard(applied->lock);
      EXPECT_TRUE(applied->changed.wait_for(guard, std::chrono::seconds(30), [&] {
        return std::find(applied->paths.begin(), applied->paths.end(), reported) != applied->paths.end();
      })) << "the write was never reported";
    }
    std::optional<Value> cached;
    EXPECT_EQ(module_->CachedTag(c.main, &cached), c.tag);
    EXPECT_EQ(cached, Value(std::wstring(L"new")));
  }
  SettingsModule::SetAppliedChangeHook(nullptr);
  // Not the secondary store's scheme and store, or no "." in the section: nothing derived.
  module_->GetFrontEnd().Write(PropertyPath(L"wzdef://other/Settings.Common/Key"), Value(std::wstring(L"x")));
  EXPECT_EQ(module_->CachedTag(L"wzcfg://settings/Common/Key"), source_tag::override_key);
}

// The main path that a secondary-store change stands for names its store in lower case, as
// readers spell it, whatever the spelling in the section: its watchers are told that path.
TEST_F(ChangeNotificationsConcurrency, ASecondaryStoreChangeIsToldUnderItsMainPathInLowerCase) {
  module_ = MakeModule(ModeService);
  Watch(L"wzcfg://settings/Common", false);
  Watch(L"wzcfg://servers/A", false);
  module_->GetFrontEnd().Write(PropertyPath(L"wzdef://config/SETTINGS.Common.const/Key"), Value(std::wstring(L"1")));
  module_->GetFrontEnd().Write(PropertyPath(L"wzdef://config/Servers.A/Other"), Value(std::wstring(L"2")));
  ASSERT_TRUE(slots_.WaitFor(2));
  module_.reset();  // waits for the announcement tasks
  std::vector<std::string> told = slots_.Kinds();
  std::sort(told.begin(), told.end());  // two stores, two reports in either order
  EXPECT_EQ(told, (std::vector<std::string>{"text wzcfg://servers/A/Other", "text wzcfg://settings/Common/Key"}));
}

// A value slot that holds its call for one value until the test lets it go, and tells the values
// in the order its calls returned.
class HeldValueSlot {
 public:
  explicit HeldValueSlot(std::wstring held) : held_(std::move(held)) {}
  ValueChangeCallback Slot() {
    return [this](const PropertyPath&, const Value& value) {
      const std::wstring text = settings_lite::to_wstring(value);
      std::unique_lock guard(lock_);
      if (text == held_ && !holding_) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, 20s, [&] { return released_; });
      }
      told_.push_back(root::to_narrow(text));
      changed_.notify_all();
    };
  }
  bool WaitHolding() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Whether `count` values were told within 20 s.
  bool WaitTold(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return told_.size() >= count; });
  }
  std::vector<std::string> Told() {
    std::lock_guard guard(lock_);
    return told_;
  }

 private:
  const std::wstring held_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false, released_ = false;
  std::vector<std::string> told_;
};

// The typed events' values for a path, in the order they were sent to the peers.
std::vector<std::string> SentValues(const std::vector<testing::RecordingEndpoint::sent>& sent) {
  std::vector<std::string> values;
  for (const auto& event : sent)
    if (const auto* typed = serialization::data_cast<PropertyChangedStringData>(event.data))
      values.push_back(root::to_narrow(std::get<1>(*typed)));
    else if (const auto* number = serialization::data_cast<PropertyChangedInt32Data>(event.data))
      values.push_back(std::to_string(std::get<1>(*number)));
  return values;
}

// Two changes of one value, the first one's announcement held at the watcher's slot while the
// second is made: the watcher and the peers are told them in the order they were made, so the
// last they are told is the value the store holds. When each announcement was a task of its own
// the second overtook the first.
TEST_F(ChangeNotificationsConcurrency, AWatcherAndThePeersAreToldTheChangesOfAValueInTheOrderTheyWereMade) {
  ScopedRecordingEndpoint endpoint;
  module_ = MakeModule(ModeService);
  ASSERT_EQ(module_->SetProperty(L"mem://m/o/k", std::int32_t{0}), 0u);
  ASSERT_EQ(module_->GetPropertyOrDefault(L"mem://m/o/k", std::int32_t{-1}), 0);  // cached
  HeldValueSlot slot(L"1");
  connections_.emplace_back(module_->WatchProperty(slot.Slot(), PropertyPath(L"mem://m/o")));
  ASSERT_EQ(module_->SetProperty(L"mem://m/o/k", std::int32_t{1}), 0u);
  ASSERT_TRUE(slot.WaitHolding());
  const std::size_t behind = module_->AnnouncementsQueuedBehind();
  ASSERT_EQ(module_->SetProperty(L"mem://m/o/k", std::int32_t{2}), 0u);
  // Queued behind the held one, or else told meanwhile: the first is let go once that is so.
  if (module_->AnnouncementsQueuedBehind() == behind) {
    EXPECT_TRUE(slot.WaitTold(1));
  }
  slot.Release();
  ASSERT_TRUE(slot.WaitTold(2));
  ASSERT_TRUE(endpoint->WaitFor(4));
  EXPECT_EQ(slot.Told(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(SentValues(endpoint->Sent()), (std::vector<std::string>{"1", "2"}));
}

// Two stores report changes of one path at once: the settings file's value and the override key
// of the secondary store, which the read cache prefers. The first report is held once it has
// reached the read cache: the second waits its turn, so the announcements follow the cache, and
// the last value told is the one the cache holds.
TEST_F(ChangeNotificationsConcurrency, ReportsOfOnePathFromTwoStoresAreAnnouncedInTheOrderTheyReachedTheCache) {
  ScopedRecordingEndpoint endpoint;
  module_ = MakeModule(ModeService);
  const wchar_t* main = L"wzcfg://settings/Common/K";
  EXPECT_EQ(module_->GetPropertyOrDefault(main, L"none"), L"none");  // cached as missing
  HeldValueSlot slot(L"never");
  connections_.emplace_back(module_->WatchProperty(slot.Slot(), PropertyPath(L"wzcfg://settings/Common")));
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, released = false;
  SettingsModule::SetAppliedChangeHook([&](const PropertyPath& path, const Value& value) {
    if (path.GetText() != main || settings_lite::to_wstring(value) != L"1") return;
    std::unique_lock guard(lock);
    holding = true;
    changed.notify_all();
    changed.wait_for(guard, 20s, [&] { return released; });
  });
  std::thread file_store([&] { module_->GetFrontEnd().Write(PropertyPath(main), Value(std::wstring(L"1"))); });
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, 20s, [&] { return holding; })) << "the first report was not held";
  }
  const std::size_t waited = module_->ReportsThatWaitedTheirTurn();
  const std::size_t made = module_->AnnouncementTasksMade();
  std::thread override_key([&] {
    module_->GetFrontEnd().Write(PropertyPath(L"wzdef://config/Settings.Common.const/K"), Value(std::wstring(L"2")));
  });
  // The second report waits for the first, or else has been announced meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (module_->ReportsThatWaitedTheirTurn() == waited && module_->AnnouncementTasksMade() == made &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
  file_store.join();
  override_key.join();
  SettingsModule::SetAppliedChangeHook(nullptr);
  ASSERT_TRUE(slot.WaitTold(2));
  ASSERT_TRUE(endpoint->WaitFor(4));
  std::optional<Value> cached;
  EXPECT_EQ(module_->CachedTag(main, &cached), source_tag::override_key);
  EXPECT_EQ(cached, Value(std::wstring(L"2")));
  EXPECT_EQ(slot.Told(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(SentValues(endpoint->Sent()), (std::vector<std::string>{"1", "2"}));
}

// ---- Handlers ----

// The settings handlers of the default channel in the order they were registered (each one's
// description ends with the line that registered it).
std::vector<std::string> RegisteredSettingsHandlers() {
  namespace e = event_routing::enumerate_handlers;
  const auto listed = event_routing::SendTypedRequest<e::request_input, e::enumeration_2>(
      "event_routing.enumerate_handlers2", {}, event_routing::routing_parameters{});
  std::map<int, std::string> by_line;
  for (const e::handler_list_2& list : listed.first) {
    if (list.type != e::handler_type::event || !list.channelId.empty()) continue;
    for (const e::handler_record& record : list.handlers) {
      if (!record.path.starts_with("app.settings.") && record.path != kEndpointInitializedEvent) continue;
      EXPECT_TRUE(record.description.starts_with("settings_module_events.cc:")) << record.description;
      by_line[std::stoi(record.description.substr(record.description.find(':') + 1))] = record.path;
    }
  }
  std::vector<std::string> paths;
  for (const auto& [line, path] : by_line) paths.push_back(path);
  return paths;
}

const std::vector<std::string> kClientHandlers = {kPropertyChangedEvent,
                                                  kPropertyChangedNullEvent,
                                                  kPropertyChangedBoolEvent,
                                                  kPropertyChangedInt32Event,
                                                  kPropertyChangedInt64Event,
                                                  kPropertyChangedStringEvent,
                                                  kPropertyChangedStringVectorEvent,
                                                  kPropertyChangedBlobEvent,
                                                  kServerReadyEvent};
const std::vector<std::string> kServingHandlers = {kEndpointInitializedEvent, kAnnounceRegisteredNotificationsEvent,
                                                   kAnnounceRegisteredNotifications2Event};

class SettingsEventHandlers : public testing::SandboxStores {};
class SettingsEventHandlersConcurrency : public testing::SandboxStores {};

// Delivers an event and waits until its handlers have run.
void Deliver(const char* event, const serialization::const_holder_ptr& data) {
  event_routing::routing_parameters parameters;
  parameters[event_routing::parameter_names::synchronous].number = 0xFFFFFFFF;
  event_routing::BroadcastEvent(event, data, parameters, nullptr);
}

// As Deliver, as the bridge delivers what a peer process sent (or says of its connection).
void DeliverFrom(std::uint32_t pid, const char* event, const serialization::const_holder_ptr& data,
                 const std::shared_ptr<event_routing::IEventRouting>& channel = nullptr) {
  event_routing::routing_parameters parameters;
  parameters[event_routing::parameter_names::synchronous].number = 0xFFFFFFFF;
  parameters[event_routing::parameter_names::rpc_sender_process].number = pid;
  (channel ? channel : event_routing::GetModule()->GetEventRouting())->BroadcastEvent(event, data, parameters, nullptr);
}

template <typename T>
serialization::holder_ptr Payload(const T& value) {
  RegisterSettingsEventData<T>();
  serialization::holder_ptr holder;
  *serialization::make_data<T>(holder) = value;
  return holder;
}

TEST_F(SettingsEventHandlers, EachModeRegistersItsHandlersInOrder) {
  auto module = MakeModule(ModeClientProcess);
  EXPECT_EQ(RegisteredSettingsHandlers(), kClientHandlers);
  module->SetIntegrationMode(ModeService);
  EXPECT_EQ(RegisteredSettingsHandlers(), kServingHandlers);
  module->SetIntegrationMode(ModeClientProcess);
  module->SetIntegrationMode(ModeClientProcess);  // never twice
  EXPECT_EQ(RegisteredSettingsHandlers(), kClientHandlers);
  module.reset();
  EXPECT_TRUE(RegisteredSettingsHandlers().empty());
}

// What each mode bit switches: the service proxy only for a client without local stores that
// may rewrite paths ((mode & 0xB) == 0xA); the stores' own change reports stop only with local
// stores and the client bit together; the client's handlers with bit 2, the serving side's with
// bit 1 or bit 4.
TEST_F(SettingsEventHandlers, ModeBitsSwitchTheProxyTheStoresReportsAndTheHandlers) {
  struct mode_case {
    std::uint32_t mode;
    bool proxy;
    bool reports_stopped;
    bool client_handlers;
    bool serving_handlers;
  };
  const mode_case cases[] = {
      {1, false, false, false, true}, {2, false, false, true, false}, {3, false, true, true, true},
      {4, false, false, false, true}, {5, false, false, false, true}, {8, false, false, false, false},
      {10, true, false, true, false}, {11, false, true, true, true},  {13, false, false, false, true},
      {14, true, false, true, true},  {15, false, true, true, true},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto module = MakeModule(Mode(c.mode));  // built in mode 10 with marshaling on, then set
    EXPECT_EQ(module->GetServiceProxyHolder().IsEnabled(), c.proxy);
    settings_lite::Storages& storages = module->GetFrontEnd().storages();
    EXPECT_EQ(storages.notifyingEnabled(), !c.reports_stopped);
    EXPECT_TRUE(storages.watchingEnabled());
    const auto settings_store = storages.getAccessor(L"wzcfg", L"settings");
    ASSERT_NE(settings_store, nullptr);
    EXPECT_EQ(settings_store->notifying(), !c.reports_stopped);
    std::vector<std::string> expected;
    if (c.client_handlers) expected.insert(expected.end(), kClientHandlers.begin(), kClientHandlers.end());
    if (c.serving_handlers) expected.insert(expected.end(), kServingHandlers.begin(), kServingHandlers.end());
    std::vector<std::string> registered = RegisteredSettingsHandlers();
    std::sort(expected.begin(), expected.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, expected);
  }
}

TEST_F(SettingsEventHandlers, LocalChangeEventsRaiseTheSignals) {
  auto module = MakeModule(ModeClientProcess);
  SlotRecorder slots;
  boost::signals2::scoped_connection value(module->WatchProperty(slots.ValueSlot(), PropertyPath(L"wzcfg://s")));
  boost::signals2::scoped_connection text(module->WatchProperty(slots.Text(), PropertyPath(L"wzcfg://s")));
  Deliver(kPropertyChangedBlobEvent,
          Payload(PropertyChangedBlobData{L"wzcfg://s/S/blob", {std::byte{1}, std::byte{0xFE}}}));
  // Another type's payload is ignored without a word; then a plain change and a null change.
  Deliver(kPropertyChangedBoolEvent, Payload(PropertyChangedInt32Data{L"wzcfg://s/S/ignored", 1}));
  Deliver(kPropertyChangedEvent, serialization::MakeWStringData(L"wzcfg://s/S/plain"));
  Deliver(kPropertyChangedNullEvent, Payload(PropertyChangedNullData{L"wzcfg://s/S/null"}));
  ASSERT_TRUE(slots.WaitFor(3));
  EXPECT_EQ(slots.Kinds(),
            (std::vector<std::string>{"value wzcfg://s/S/blob", "text wzcfg://s/S/plain", "value wzcfg://s/S/null"}));
  const auto calls = slots.Calls();
  EXPECT_EQ(calls[0].value, Value(settings_lite::Blob{1, 0xFE}));
  EXPECT_EQ(calls[2].value, Value());
}

TEST_F(SettingsEventHandlers, AnnouncementsAddTheirPathsOnce) {
  auto module = MakeModule(ModeService);
  auto announce = [](const char* event, std::vector<std::wstring> paths) {
    Deliver(event, Payload(AnnouncedPathsData{std::move(paths)}));
  };
  announce(kAnnounceRegisteredNotificationsEvent, {L"wzcfg://a/S", L"mem://b", L"wzcfg://a/S"});
  announce(kAnnounceRegisteredNotifications2Event, {L"wzcfg://c/S/K"});
  announce(kAnnounceRegisteredNotifications2Event, {L"wzcfg://c/S/K"});
  auto texts = [](const std::vector<PropertyPath>& paths) {
    std::vector<std::wstring> result;
    for (const PropertyPath& p : paths) result.push_back(p.GetText());
    return result;
  };
  EXPECT_EQ(texts(module->WatchedTextPaths()), (std::vector<std::wstring>{L"wzcfg://a/S", L"mem://b"}));
  EXPECT_EQ(texts(module->WatchedValuePaths()), (std::vector<std::wstring>{L"wzcfg://c/S/K"}));
}

// Only what WatchProperty would take is kept: an empty or unparsable text would be a filter that
// matches every path, so every change would go to every peer. A peer's paths go with its last
// connection record.
TEST_F(SettingsEventHandlers, AnnouncedPathsAreCheckedKeptPerPeerAndReleasedWhenItGoes) {
  auto module = MakeModule(ModeService);
  const auto announce = [](std::uint32_t pid, const char* event, std::vector<std::wstring> paths) {
    DeliverFrom(pid, event, Payload(AnnouncedPathsData{std::move(paths)}));
  };
  const auto connection = [](std::uint32_t pid, const char* event) {
    DeliverFrom(pid, event, serialization::MakeWStringData(L"peer"));
  };
  const PropertyPath elsewhere(L"wzcfg://other/Section/Key");
  announce(7, kAnnounceRegisteredNotificationsEvent, {L"", L"garbage", L"registry://LocalMachine/S", L"wzcfg://a/S"});
  announce(7, kAnnounceRegisteredNotifications2Event, {L"wzcfg://", L"nothing://x/y", L"mem://b"});
  EXPECT_EQ(module->GetNotificationKind(elsewhere), 0u);
  EXPECT_EQ(module->GetNotificationKind(PropertyPath(L"wzcfg://a/S/K")), 1u);
  EXPECT_EQ(module->GetNotificationKind(PropertyPath(L"mem://b/S/K")), 2u);
  EXPECT_EQ(module->AnnouncedPathCount(), 2u);

  // Two connections of process 7; one of 8, which connected before anyone counted.
  connection(7, kEndpointConnectedEvent);
  connection(7, kEndpointConnectedEvent);
  announce(8, kAnnounceRegisteredNotificationsEvent, {L"wzcfg://eight/S"});
  connection(7, kEndpointDisconnectedEvent);
  EXPECT_EQ(module->GetNotificationKind(PropertyPath(L"wzcfg://a/S/K")), 1u) << "process 7 is still connected";
  connection(8, kEndpointDisconnectedEvent);
  EXPECT_EQ(module->GetNotificationKind(PropertyPath(L"wzcfg://eight/S/K")), 0u);
  connection(7, kEndpointDisconnectedEvent);
  EXPECT_EQ(module->GetNotificationKind(PropertyPath(L"wzcfg://a/S/K")), 0u);
  EXPECT_EQ(module->GetNotificationKind(PropertyPath(L"mem://b/S/K")), 0u);
  EXPECT_EQ(module->AnnouncedPathCount(), 0u);
  EXPECT_FALSE(module->HasWatchedPaths());
}

// A serving process that starts again announces its endpoint on the ad-hoc channel to every
// endpoint; a client answers with its watch lists, so that the new server's changes reach it.
TEST_F(SettingsEventHandlers, AClientAnnouncesItsListsWhenAnEndpointAnnouncesItself) {
  auto module = MakeModule(ModeClientProcess);
  const auto ad_hoc = event_routing::GetModule()->GetNamedEventRouting(kAdHocChannel);
  DeliverFrom(9, kEndpointInitializedEvent, serialization::MakeWStringData(L"server"), ad_hoc);  // no endpoint
  ScopedRecordingEndpoint endpoint;
  boost::signals2::scoped_connection kept(
      module->WatchProperty(TextChangeCallback([](std::wstring) {}), PropertyPath(L"wzcfg://w/S")));
  ASSERT_EQ(endpoint->SentPaths().size(), 1u);  // WatchProperty's own announcement
  DeliverFrom(9, kEndpointInitializedEvent, serialization::MakeWStringData(L"server"), ad_hoc);
  EXPECT_EQ(endpoint->SentPaths(),
            (std::vector<std::string>{kAnnounceRegisteredNotificationsEvent, kAnnounceRegisteredNotificationsEvent,
                                      kAnnounceRegisteredNotifications2Event}));
  // Only a client answers.
  module->SetIntegrationMode(ModeService);
  DeliverFrom(9, kEndpointInitializedEvent, serialization::MakeWStringData(L"server"), ad_hoc);
  EXPECT_EQ(endpoint->SentPaths().size(), 3u);
}

// Without an endpoint: the readiness answer fails with the sender's text, the broadcasts only
// warn; with one, the watched lists and the readiness go to the peers.
TEST_F(SettingsEventHandlers, ServerReadyAndEndpointInitializedNeedAnEndpoint) {
  auto module = MakeModule(ModeClientProcess);
  const auto ready = [] { Deliver(kServerReadyEvent, Payload(ServerReadyData{})); };
  {
    log::test::log_capture log;
    ready();
    bool reported = false;
    for (const std::string& message : log.messages())
      reported |=
          message.find("qel::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.") != std::string::npos;
    EXPECT_TRUE(reported) << "the handler's failure reaches event routing";
  }
  ScopedRecordingEndpoint endpoint;
  boost::signals2::scoped_connection kept(
      module->WatchProperty(TextChangeCallback([](std::wstring) {}), PropertyPath(L"wzcfg://w/S")));
  ready();
  ASSERT_EQ(endpoint->SentPaths(),
            (std::vector<std::string>{kAnnounceRegisteredNotificationsEvent, kAnnounceRegisteredNotificationsEvent,
                                      kAnnounceRegisteredNotifications2Event}));
  const auto sent = endpoint->Sent();
  EXPECT_EQ(std::get<0>(*serialization::data_cast<AnnouncedPathsData>(sent[0].data)),
            std::vector<std::wstring>{L"wzcfg://w/S"});  // WatchProperty's own announcement
  EXPECT_EQ(std::get<0>(*serialization::data_cast<AnnouncedPathsData>(sent[1].data)),
            std::vector<std::wstring>{L"wzcfg://w/S"});
  EXPECT_TRUE(std::get<0>(*serialization::data_cast<AnnouncedPathsData>(sent[2].data)).empty());
  // The serving side answers an endpoint's announcement with its readiness.
  module->SetIntegrationMode(ModeService);
  Deliver(kEndpointInitializedEvent, serialization::MakeWStringData(L"peer"));
  ASSERT_EQ(endpoint->SentPaths().size(), 4u);
  EXPECT_EQ(endpoint->SentPaths().back(), kServerReadyEvent);
  EXPECT_NE(serialization::data_cast<ServerReadyData>(endpoint->Sent().back().data), nullptr);
}

// The module's destructor waits for an announcement task that is still running.
TEST_F(SettingsEventHandlersConcurrency, DestroyingTheModuleWaitsForAGatedAnnouncementTask) {
  auto module = MakeModule(ModeService);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard guard(lock);
    order.push_back(std::move(what));
    changed.notify_all();
  };
  // The slot holds its task until the destructor has cancelled it (the container's close
  // comes right before its wait).
  boost::signals2::scoped_connection kept(module->WatchProperty(
      TextChangeCallback([&](std::wstring) {
        bool cancelled = false;
        auto cookie = tasklib::this_task::register_cancellation_callback_without_cancelation_check([&] {
          std::lock_guard guard(lock);
          cancelled = true;
          changed.notify_all();
        });
        note("slot entered");
        {
          std::unique_lock guard(lock);
          changed.wait_for(guard, 20s, [&] { return cancelled; });
        }
        cookie.reset();
        note("slot left");
      }),
      PropertyPath(L"mem://m/gate")));
  ASSERT_EQ(module->SetProperty(L"mem://m/gate/k", std::int32_t{1}), 0u);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return !order.empty(); }));
  }
  std::thread destroying([&] {
    module.reset();
    note("destroyed");
  });
  destroying.join();
  EXPECT_EQ(order, (std::vector<std::string>{"slot entered", "slot left", "destroyed"}));
}

}  // namespace
}  // namespace qel::settings::changes_test
