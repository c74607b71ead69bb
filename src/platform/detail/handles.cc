#include "platform/detail/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"

namespace qel::platform {
namespace {

struct handle_table {
  std::mutex lock;
  std::unordered_map<ULONG_PTR, std::shared_ptr<detail::kernel_object>> objects;
  ULONG_PTR next = 0x100;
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
  std::lock_guard guard(t.lock);
  const ULONG_PTR value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<kernel_object> lookup_handle(HANDLE handle) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool remove_handle(HANDLE handle) {
  std::shared_ptr<kernel_object> released;  // destroyed outside the lock
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == t.objects.end()) return false;
  released = std::move(it->second);
  t.objects.erase(it);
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
