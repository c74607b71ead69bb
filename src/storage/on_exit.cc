/*
 * Keeps the callbacks that run after `main` and lets other modules register theirs through an
 * exported function. register_on_exit_callback wraps a function in callback_data and passes it to
 * the executable's export, which adds it to the published store and returns a holder; releasing
 * the holder unregisters the callback. The store is created on first request, but only after the
 * start time is recorded, and the thread that publishes it also queues its run. Cookies refer to
 * the store weakly, so they may outlive it.
 */
#include "storage/on_exit.h"

#include <atomic>
#include <utility>

#include "lifetime/after_main.h"
#include "platform/libloaderapi.h"
#include "platform/sysinfoapi.h"
#include "storage/connectors.h"

namespace qel::storage {
namespace {

namespace p = qel::platform;

// Zero means not recorded yet. The constant initial value is in place before dynamic initializers
// run, so an early caller reads a valid zero.
std::atomic<std::uint64_t> recorded_start{0};
// Set once and kept for the rest of the process.
std::atomic<std::shared_ptr<callback_store>*> published_store{nullptr};

// The on-exit store becomes available only once the static initializers have got here. This is
// the one place that records the start time (the program's start-up table leaves it to this
// initializer), so every binary that links the store has one.
[[maybe_unused]] const bool start_recorded = (recorded_start.store(p::GetTickCount64()), true);

class on_exit_callback_store final : public callback_store {};

// Keeps the entry's module loaded while its callback runs.
class pinned_module {
 public:
  // With the from-address flag the second argument is an address inside the module instead of a
  // name, hence the cast. Success takes a reference that the destructor gives back; on failure the
  // constructor throws, so the destructor does not run and nothing is freed.
  explicit pinned_module(p::HMODULE module) {
    if (!p::GetModuleHandleExW(p::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<const wchar_t*>(module),
                               &module_))
      throw exceptions::error("Provided module is invalid or already unloaded");
  }
  // A copy would give back the same module reference twice.
  pinned_module(const pinned_module&) = delete;
  pinned_module& operator=(const pinned_module&) = delete;
  ~pinned_module() { p::FreeLibrary(module_); }

 private:
  p::HMODULE module_ = nullptr;
};

}  // namespace

exit_callback_not_found_exception::exit_callback_not_found_exception()
    : exceptions::error("onexit_register_connector_bexal_2 export not found") {}
exit_callback_not_found_exception::~exit_callback_not_found_exception() = default;

callback_cookie::callback_cookie(callback_cookie&& other) noexcept
    : id_(std::exchange(other.id_, 0)), store_(std::move(other.store_)) {}

callback_cookie& callback_cookie::operator=(callback_cookie&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far; overwriting the id would leave it in the store with no
    // cookie to remove it.
    reset();
    id_ = std::exchange(other.id_, 0);
    store_ = std::move(other.store_);
  }
  return *this;
}

void callback_cookie::reset() {
  // The lock fails once the store is gone; then there is nothing to unregister and only the fields
  // are cleared.
  if (auto store = store_.lock()) {
    store->remove(*this);
  }
  id_ = 0;
  store_.reset();
}

callback_store::~callback_store() = default;

// The store must be owned by a shared_ptr: otherwise weak_from_this is empty and the cookie could
// not remove its callback.
callback_cookie callback_store::add(std::function<void()> function, p::HMODULE module, std::uint32_t priority) {
  const std::uint32_t id = callbacks_.add(registration{std::move(function), module}, priority);
  return callback_cookie(id, weak_from_this());
}

void callback_store::remove(callback_cookie& cookie) {
  if (cookie.id_ == 0) return;
  // An id that is no longer pending belongs to a callback already taken for running, so its done
  // record is dropped instead.
  if (!callbacks_.remove_pending(cookie.id_)) callbacks_.remove_done(cookie.id_);
  cookie.id_ = 0;
  cookie.store_.reset();
}

void callback_store::run_all() {
  // Taking one entry per round, rather than walking a copy, lets a callback add or remove others
  // during the run.
  while (auto taken = callbacks_.take_first()) {
    // If the pin throws, the callback is not called, the loop ends and later entries stay pending.
    pinned_module pin(taken->payload.module);
    taken->payload.function();
  }
}

callback_cookie_holder_ifc::~callback_cookie_holder_ifc() = default;

callback_cookie_wrapper::~callback_cookie_wrapper() {
  // The holder must go first, because the registered callback points at the object that `data_`
  // owns.
  if (holder_ != nullptr) holder_->release();
  data_.reset();
}

std::shared_ptr<callback_cookie_wrapper> register_on_exit_callback(std::function<void()> function, p::HMODULE module,
                                                                   std::uint32_t priority) {
  auto data = std::make_shared<callback_data>(std::move(function));
  auto exported = reinterpret_cast<decltype(&onexit_register_connector_bexal_2)>(
      p::GetProcAddress(p::GetModuleHandleW(nullptr), "onexit_register_connector_bexal_2"));
  if (exported == nullptr) throw exit_callback_not_found_exception();
  callback_cookie_holder_ifc* holder = exported(&detail::invoke_callback, data.get(), module, priority);
  // Nothing was registered, so `data` can die here.
  if (holder == nullptr) return {};
  return std::make_shared<callback_cookie_wrapper>(holder, std::move(data));
}

namespace detail {

void invoke_callback(void* data) { static_cast<callback_data*>(data)->invoke(); }

std::shared_ptr<callback_store> get_on_exit_callback_store() {
  if (recorded_start.load() == 0) return {};
  if (auto* published = published_store.load(std::memory_order_acquire)) return *published;
  // The shared_ptr itself lives on the heap so that a single atomic pointer can publish it.
  auto* created = new std::shared_ptr<callback_store>(std::make_shared<on_exit_callback_store>());
  std::shared_ptr<callback_store>* expected = nullptr;
  // If two threads both get here, one exchange succeeds; the other thread finds the winner's
  // pointer in `expected`, deletes its own and returns before the add below, so run_all is queued
  // once.
  if (!published_store.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    delete created;  // another thread published its store first
    return *expected;
  }
  std::weak_ptr<callback_store> store = *created;
  main::impl::at_exit_action_node::add([store] {
    if (auto alive = store.lock()) alive->run_all();
  });
  return *created;
}

std::uint64_t start_time() { return recorded_start.load(); }
void set_start_time(std::uint64_t ticks) { recorded_start.store(ticks); }

}  // namespace detail
}  // namespace qel::storage
