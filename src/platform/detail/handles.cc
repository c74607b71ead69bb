/*
 * Maps handle numbers to shared objects: insert_handle issues a number and stores the object under
 * it, lookup_handle returns a further owner, and CloseHandle drops the table's own reference. An
 * object therefore outlives its handle while a call still holds the pointer it looked up.
 */
#include "platform/detail/handles.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"

namespace qel::platform {
namespace {

// Split by handle value, so that threads working with different handles rarely meet on one lock.
struct handle_shard {
  std::mutex lock;
  std::unordered_map<ULONG_PTR, std::shared_ptr<detail::kernel_object>> objects;
};

constexpr std::size_t kShards = 64;

struct handle_table {
  std::array<handle_shard, kShards> shards;
  std::atomic<ULONG_PTR> next{0x100};

  // Issued values step by 4, so the two constant low bits are shifted out first: 0x100 lands in
  // shard 0, 0x104 in shard 1.
  handle_shard& shard_of(ULONG_PTR value) { return shards[(value >> 2) % kShards]; }
};

handle_table& table() {
  static auto* t = new handle_table;  // outlives static destructors that close handles
  return *t;
}

bool is_pseudo(HANDLE handle) {
  const auto value = reinterpret_cast<LONG_PTR>(handle);
  return value == -1 || value == -2;
}

}  // namespace

namespace detail {

HANDLE insert_handle(std::shared_ptr<kernel_object> object) {
  auto& t = table();
  // The counter only moves forward, so a closed handle's number is not handed to the next object.
  const ULONG_PTR value = t.next.fetch_add(4);
  handle_shard& shard = t.shard_of(value);
  std::lock_guard guard(shard.lock);
  shard.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<kernel_object> lookup_handle(HANDLE handle) {
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  handle_shard& shard = table().shard_of(value);
  std::lock_guard guard(shard.lock);
  auto it = shard.objects.find(value);
  return it == shard.objects.end() ? nullptr : it->second;
}

bool remove_handle(HANDLE handle) {
  std::shared_ptr<kernel_object> released;  // destroyed outside the lock
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  handle_shard& shard = table().shard_of(value);
  // Declared after `released` and so destroyed before it: the lock is already free when the
  // object's destructor runs, and that destructor may close a handle of the same shard.
  std::lock_guard guard(shard.lock);
  auto it = shard.objects.find(value);
  if (it == shard.objects.end()) return false;
  released = std::move(it->second);
  shard.objects.erase(it);
  return true;
}

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

}  // namespace detail

BOOL CloseHandle(HANDLE handle) {
  if (is_pseudo(handle)) return TRUE;
  if (!detail::remove_handle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace qel::platform
