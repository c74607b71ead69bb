/*
 * Creates data objects by type name and makes the release of a registration wait for the objects
 * made through it. RegisterCreator adds a numbered entry to the map and returns a cookie.
 * CreateData finds the entry, raises its use count, runs the creator with the map unlocked and
 * returns a holder that carries the use. Dropping the holder lowers the count; dropping the cookie
 * unlists the entry and blocks until the count is 0, so the thread that drops it must not itself
 * keep such a holder alive.
 */
#include "serialization/data_creator_map.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lifetime/longevities.h"
#include "platform/libloaderapi.h"
#include "platform/synchapi.h"
#include "serialization/testing/use_ended_hook.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::serialization::impl {
namespace {

#if QEL_TEST_HOOKS
std::atomic<testing::use_ended_hook> g_use_ended_hook{nullptr};
#endif

void tell_use_ended() {
#if QEL_TEST_HOOKS
  // Loaded once, so a hook cleared by another thread between the test and the call cannot lead to
  // a null call.
  if (const auto hook = g_use_ended_hook.load()) hook();
#endif
}

}  // namespace

// Starts signalled to match a count of 0: releasing a registration that was never used returns at
// once.
UsageCounter::UsageCounter() : unused_(platform::CreateEventW(nullptr, 1, 1, nullptr)) {
  if (!unused_) exceptions::throw_last_error("Cannot create event");
}

void UsageCounter::add() {
  std::lock_guard guard(lock_);
  // Only the step from 0 to 1 resets the event. Count and event change under one lock, so a racing
  // add and remove cannot leave them disagreeing.
  if (count_++ == 0) platform::ResetEvent(unused_.get());
}

void UsageCounter::remove() {
  bool unused = false;
  {
    std::lock_guard guard(lock_);
    unused = --count_ == 0;
    if (unused) platform::SetEvent(unused_.get());
  }
  if (unused) tell_use_ended();
}

void UsageCounter::wait_unused() { platform::WaitForSingleObject(unused_.get(), platform::INFINITE); }

use_creator::use_creator(std::shared_ptr<UsageCounter> counter, std::shared_ptr<data_creator> creator)
    : counter_(std::move(counter)), creator_(std::move(creator)) {
  // FindCreator runs this under the map's shared lock, so the count is up before RemoveCreator can
  // unlist the entry and start to wait.
  counter_->add();
}

use_creator::~use_creator() {
  // The creator goes before the use ends, so a released registration leaves nothing of it behind.
  creator_.reset();
  // The waiting release may return and drop its own reference during this call; counter_ keeps the
  // counter alive until it is done.
  counter_->remove();
}

std::shared_ptr<IData> use_creator::Create(const std::string& type_name) { return (*creator_)(type_name); }

std::shared_ptr<tasklib::keep_registered> DataCreatorMap::AddCreator(const std::string& type_name,
                                                                     data_creator creator) {
  std::uint32_t number = 0;
  {
    std::unique_lock guard(lock_);
    number = ++last_number_;
    creators_[type_name].push_back(
        {number, std::make_shared<UsageCounter>(), std::make_shared<data_creator>(std::move(creator))});
  }
  return make_keep_creator_registered(type_name, number);
}

std::shared_ptr<use_creator> DataCreatorMap::FindCreator(const std::string& type_name) {
  std::shared_lock guard(lock_);
  const auto found = creators_.find(type_name);
  // RemoveCreator leaves an empty list behind when a name's last entry goes, so a found name may
  // still have no creator.
  if (found == creators_.end() || found->second.empty()) return nullptr;
  const entry& first = found->second.front();
  return std::make_shared<use_creator>(first.counter, first.creator);
}

void DataCreatorMap::RemoveCreator(const std::string& type_name, std::uint32_t number) {
  // Both are moved out of the entry so that the creator is destroyed on return, after the wait and
  // with the map unlocked.
  std::shared_ptr<UsageCounter> counter;
  std::shared_ptr<data_creator> creator;
  {
    std::unique_lock guard(lock_);
    const auto found = creators_.find(type_name);
    if (found == creators_.end()) return;
    std::vector<entry>& entries = found->second;
    const auto it =
        std::find_if(entries.begin(), entries.end(), [number](const entry& e) { return e.number == number; });
    if (it == entries.end()) return;
    counter = std::move(it->counter);
    creator = std::move(it->creator);
    entries.erase(it);
  }
  // Outside the lock: no new use can start, the entry is no longer listed.
  counter->wait_unused();
}

std::shared_ptr<tasklib::keep_registered> DataCreatorMap::make_keep_creator_registered(const std::string& type_name,
                                                                                       std::uint32_t number) {
  // Held weakly, so an outstanding cookie does not keep the map alive; once the map is gone,
  // releasing the cookie does nothing.
  std::weak_ptr<DataCreatorMap> map = weak_from_this();
  if (map.expired()) throw std::bad_weak_ptr();
  // The cookie logs and swallows what the release throws.
  return tasklib::make_reg_cookie([map, type_name, number] {
    if (const std::shared_ptr<DataCreatorMap> owner = map.lock()) owner->RemoveCreator(type_name, number);
  });
}

module_data_holder::module_data_holder(const void* address, std::shared_ptr<IData> data) : data_(std::move(data)) {
  platform::HMODULE module = nullptr;
  // With this flag alone the call also adds a reference to the module, which the destructor gives
  // back. On failure module_ stays null and nothing is freed.
  if (platform::GetModuleHandleExW(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   static_cast<platform::LPCWSTR>(address), &module)) {
    module_ = module;
  }
}

module_data_holder::~module_data_holder() {
  // The data's destructor may be code in that module, so it must run before the module can unload.
  data_.reset();
  if (module_ != nullptr) platform::FreeLibrary(module_);
}

namespace {
template <typename Data>
std::shared_ptr<IData> make_builtin(const std::string&) {
  return std::make_shared<Data>();
}
}  // namespace

template <typename Data>
void BinSerializationModule::RegsterDataTypeForever() {
  registrations_.add(RegisterCreator(Data().GetTypeName(), &make_builtin<Data>));
}

// Built-ins are registered first and FindCreator takes the oldest entry, so a later registration
// under a built-in name is not used while the built-in one stands.
BinSerializationModule::BinSerializationModule() : map_(std::make_shared<DataCreatorMap>()) {
  RegsterDataTypeForever<blob_data_t>();
  RegsterDataTypeForever<json_data_t>();
  RegsterDataTypeForever<string_data_t>();
  RegsterDataTypeForever<wstring_data_t>();
  RegsterDataTypeForever<PodData<bool>>();
  RegsterDataTypeForever<PodData<char>>();
  RegsterDataTypeForever<IntegerData<signed char>>();
  RegsterDataTypeForever<IntegerData<short>>();
  RegsterDataTypeForever<IntegerData<int>>();
  RegsterDataTypeForever<IntegerData<std::int64_t>>();
  RegsterDataTypeForever<IntegerData<unsigned char>>();
  RegsterDataTypeForever<IntegerData<unsigned short>>();
  RegsterDataTypeForever<IntegerData<unsigned int>>();
  RegsterDataTypeForever<IntegerData<std::uint64_t>>();
  RegsterDataTypeForever<PodData<float>>();
  RegsterDataTypeForever<PodData<double>>();
  RegsterDataTypeForever<PodData<long double>>();
  RegsterDataTypeForever<SerializableData<unknown_data>>();
}

BinSerializationModule::~BinSerializationModule() {
  // Must precede the map's reset: a cookie that finds no map returns without waiting for live
  // data.
  registrations_.clear();
  map_.reset();
}

std::uint32_t BinSerializationModule::GetLongevity() const { return lifetime::longevity::serialization_module_owners; }

std::shared_ptr<tasklib::keep_registered> BinSerializationModule::RegisterCreator(const std::string& type_name,
                                                                                  data_creator creator) {
  return map_->AddCreator(type_name, std::move(creator));
}

holder_ptr BinSerializationModule::CreateData(const std::string& type_name) {
  std::shared_ptr<use_creator> use = map_->FindCreator(type_name);
  if (!use) return nullptr;
  std::shared_ptr<IData> data = use->Create(type_name);
  // Leaving here, or by an exception from the creator, destroys `use` and so ends the count it
  // raised.
  if (!data) return nullptr;
  return std::make_shared<creator_data_holder>(std::move(use), std::move(data));
}

holder_ptr BinSerializationModule::CreateData(std::shared_ptr<IData> data, const void* address) {
  return std::make_shared<module_data_holder>(address, std::move(data));
}

}  // namespace qel::serialization::impl

#if QEL_TEST_HOOKS
namespace qel::serialization::testing {
void set_use_ended_hook(use_ended_hook hook) { impl::g_use_ended_hook.store(hook); }
}  // namespace qel::serialization::testing
#endif
