/*
 * Keeps each thread's nested scope names as one heap string behind a thread-local slot. A push
 * builds a longer string, stores it in the slot and frees the old one; a pop shortens the string
 * in place, or frees it when the push had found the slot empty. Since a pop cuts to a remembered
 * length, scopes must end on the thread that made them, the latest first.
 */
#include "log/context.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "log/context_slot.h"
#include "platform/processthreadsapi.h"
#include "platform/heapapi.h"

namespace qel::log::context {
namespace {

namespace p = qel::platform;

// Equal to TLS_OUT_OF_INDEXES, so no index that TlsAlloc hands out can be mistaken for it.
constexpr std::uint32_t kNotLookedUp = 0xFFFFFFFF;

// This module's cached copy of the process-wide slot index.
std::atomic<std::uint32_t> g_cached_index{kNotLookedUp};
std::mutex g_allocation_lock;

std::optional<std::uint32_t> find_index(bool allocate) {
  const std::uint32_t cached = g_cached_index.load(std::memory_order_acquire);
  if (cached != kNotLookedUp) return cached;
  if (auto shared = detail::load_shared_slot_index()) {
    g_cached_index.store(*shared, std::memory_order_release);
    return shared;
  }
  // Readers and the destructor pass false: asking for a context that was never pushed uses up no
  // slot.
  if (!allocate) return std::nullopt;
  std::lock_guard guard(g_allocation_lock);
  // The callee looks for a stored index again under the lock, so a thread that waited here gets
  // the slot of the thread before it instead of a second one.
  const std::uint32_t index = detail::allocate_shared_slot_index([] { return p::TlsAlloc(); });
  if (index == p::TLS_OUT_OF_INDEXES) return std::nullopt;
  g_cached_index.store(index, std::memory_order_release);
  return index;
}

char* slot_text(std::uint32_t index) { return static_cast<char*>(p::TlsGetValue(index)); }

}  // namespace

ContextScope::ContextScope(const char* name) {
  if (name == nullptr) return;
  const auto index = find_index(true);
  if (!index) return;
  char* old = slot_text(*index);
  const std::size_t old_length = old != nullptr ? std::strlen(old) : 0;
  const std::size_t name_length = std::strlen(name);
  // With "a" in the slot and "b" pushed this is 1 + 2 + 1 + 1 = 5 bytes, "a::b" and its
  // terminator.
  const std::size_t size = old != nullptr ? old_length + 2 + name_length + 1 : name_length + 1;
  auto* text = static_cast<char*>(p::LocalAlloc(p::LMEM_FIXED, size));
  if (text == nullptr) return;
  char* end = text;
  if (old != nullptr) {
    std::memcpy(end, old, old_length);
    std::memcpy(end + old_length, "::", 2);
    end += old_length + 2;
  }
  std::memcpy(end, name, name_length + 1);
  // The old text is freed only after this store succeeds, so a failure leaves the slot pointing at
  // a live string.
  if (!p::TlsSetValue(*index, text)) {
    p::LocalFree(text);
    return;
  }
  pushed_ = true;
  previous_length_ = old_length;
  had_previous_ = old != nullptr;
  if (old != nullptr) p::LocalFree(old);
}

// Mended: the pop cuts back to the length remembered at the push instead of searching the
// last ":" of the text, which left a stale context behind for a name containing "::".
ContextScope::~ContextScope() {
  if (!pushed_) return;
  pushed_ = false;
  const auto index = find_index(false);
  if (!index) return;
  char* text = slot_text(*index);
  if (text == nullptr) return;
  // The length alone cannot decide this: it is 0 both for an empty slot and for an existing empty
  // text.
  if (!had_previous_) {
    p::TlsSetValue(*index, nullptr);
    p::LocalFree(text);
    return;
  }
  // The block keeps its size until the next push replaces it or the outermost pop frees it.
  text[previous_length_] = '\0';
}

std::optional<std::string> current() {
  const auto index = find_index(false);
  if (!index) return std::nullopt;
  const char* text = slot_text(*index);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace qel::log::context
