#include "storage/process_storage.h"

#include <new>
#include <system_error>

#include "platform/errhandlingapi.h"
#include "platform/heapapi.h"
#include "platform/interlockedapi.h"
#include "platform/libloaderapi.h"
#include "platform/winuser.h"
#include "storage/connectors.h"

namespace qel::process_storage {
namespace {

namespace p = qel::platform;

// The block found or created by this module; the first cached value wins.
p::PVOID cached_block = nullptr;

block* cached() { return static_cast<block*>(p::InterlockedCompareExchangePointer(&cached_block, nullptr, nullptr)); }

block* cache(block* found) {
  p::PVOID previous = p::InterlockedCompareExchangePointer(&cached_block, found, nullptr);
  return static_cast<block*>(previous != nullptr ? previous : found);
}

// The block registered by some module of the process, or null with the system's error. One
// question: the class table answers at once, and a module that registers the class holds its
// block from then on, so asking again later could only find what this answer already said.
block* look_up_registered(p::DWORD& error) {
  p::WNDCLASSEXW record{};
  record.cbSize = sizeof(record);
  if (p::GetClassInfoExW(p::GetModuleHandleW(nullptr), window_class_name, &record))
    return reinterpret_cast<block*>(record.lpfnWndProc);
  error = p::GetLastError();
  return nullptr;
}

block* create_block() {
  p::HANDLE heap = p::GetProcessHeap();
  auto* created = new (allocate(heap, sizeof(block))) block{};
  created->heap = heap;
  created->empty = entry{nullptr, heap, nullptr, 0};
  return created;
}

void destroy_block(block* unused) noexcept {
  p::HANDLE heap = unused->heap;
  unused->~block();
  deallocate(heap, unused);
}

// Publishes the block as the window procedure of a class that belongs to the main executable
// (instance handle null). False when another module registered its class first: its block is
// the process's, and looking the class up again finds it.
bool publish(block* created) {
  p::WNDCLASSEXW record{};
  record.cbSize = sizeof(record);
  record.lpfnWndProc = reinterpret_cast<p::WNDPROC>(created);
  record.lpszClassName = window_class_name;
  if (p::RegisterClassExW(&record) != 0) return true;
  const p::DWORD error = p::GetLastError();
  destroy_block(created);
  if (error != p::ERROR_CLASS_ALREADY_EXISTS) throw std::system_error(static_cast<int>(error), std::system_category());
  return false;
}

}  // namespace

block& get_storage_block() {
  for (;;) {
    if (block* known = cached()) return *known;
    p::DWORD error = 0;
    if (block* registered = look_up_registered(error)) return *cache(registered);
    if (error != p::ERROR_CLASS_DOES_NOT_EXIST)
      throw std::system_error(static_cast<int>(error), std::system_category());
    // The first module of a process registers at once; one that loses the race to another
    // module finds the winner's class on its next look-up.
    block* created = create_block();
    if (publish(created)) return *cache(created);
  }
}

void* allocate(p::HANDLE heap, std::size_t size) {
  if (size == static_cast<std::size_t>(-1)) throw std::bad_alloc();
  const connector_pointers& connectors = process_connectors();
  void* memory = connectors.allocate != nullptr ? connectors.allocate(heap, 0, size) : p::HeapAlloc(heap, 0, size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void deallocate(p::HANDLE heap, void* memory) noexcept {
  if (memory == nullptr) return;
  const connector_pointers& connectors = process_connectors();
  if (connectors.deallocate != nullptr) {
    connectors.deallocate(heap, 0, memory);
  } else {
    p::HeapFree(heap, 0, memory);
  }
}

heap_buffer::heap_buffer(const char* text) {
  const std::size_t length = std::strlen(text);
  p::HANDLE heap = p::GetProcessHeap();
  chars_ = static_cast<char*>(allocate(heap, length + 1));
  std::memcpy(chars_, text, length + 1);
  heap_ = heap;
  length_ = length;
}

heap_buffer& heap_buffer::operator=(heap_buffer&& other) noexcept {
  if (this != &other) {
    reset();
    move(other);
  }
  return *this;
}

void heap_buffer::move(heap_buffer& source) noexcept {
  heap_ = source.heap_;
  chars_ = source.chars_;
  length_ = source.length_;
  source.heap_ = nullptr;
  source.chars_ = nullptr;
  source.length_ = 0;
}

heap_buffer heap_buffer::adopt(p::HANDLE heap, char* chars, std::size_t length) noexcept {
  heap_buffer adopted;
  adopted.heap_ = heap;
  adopted.chars_ = chars;
  adopted.length_ = length;
  return adopted;
}

char* heap_buffer::release() noexcept {
  char* chars = chars_;
  heap_ = nullptr;
  chars_ = nullptr;
  length_ = 0;
  return chars;
}

void heap_buffer::reset() noexcept {
  deallocate(heap_, chars_);
  release();
}

namespace detail {

#if QEL_TEST_HOOKS
void reset_for_testing() {
  block* known = cached();
  if (known == nullptr) return;
  p::UnregisterClassW(window_class_name, nullptr);
  p::InterlockedExchangePointer(&cached_block, nullptr);
  free_tree(*known);
  destroy_block(known);
}
#endif  // QEL_TEST_HOOKS

}  // namespace detail
}  // namespace qel::process_storage
