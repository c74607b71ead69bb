// The process storage: one block of named values per process, shared by the executable and the
// libraries it loads (each with its own copy of this code). The first module creates the block
// and publishes it through a hidden window class of the main executable; memory put into it
// comes from the process heap through the main executable's exported allocation functions.
// Modules built apart read the block, so its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <typeinfo>

#include "platform/windef.h"
#include "qel_test_hooks.h"

namespace qel::process_storage {

inline constexpr const wchar_t* window_class_name = L"{9C7565A2-47C2-4869-B388-8C7F9AD8E577}";

struct entry {
  void* value;  // allocated by the user from the process heap
  platform::HANDLE heap;
  char* type;  // the value's run-time type name, process heap; null for none
  std::size_t type_length;
};

struct text {
  platform::HANDLE heap;
  char* chars;  // NUL-terminated, process heap
  std::size_t length;
};

// A node of the height-balanced name tree.
struct node {
  node* parent;
  node* left;
  node* right;
  std::size_t height;  // a leaf has 1
  text name;
  entry value;
};

struct block {
  std::recursive_mutex lock;  // guards the whole storage
  platform::HANDLE heap;
  node* root;
  std::size_t count;
  entry empty;  // returned for absent names
};

static_assert(sizeof(entry) == 32 && sizeof(text) == 24);
static_assert(sizeof(node) == 88 && offsetof(node, name) == 32 && offsetof(node, value) == 56);
static_assert(sizeof(std::recursive_mutex) == 40 && sizeof(block) == 96);

// Finds or creates the process's block. std::system_error when the class lookup or
// registration fails unexpectedly, std::bad_alloc without memory.
block& get_storage_block();

// Memory of the process heap through the connectors when the main executable exports them.
// std::bad_alloc for a size of all bits set or a failed allocation.
void* allocate(platform::HANDLE heap, std::size_t size);
void deallocate(platform::HANDLE heap, void* memory) noexcept;

// A process-heap text buffer with one owner.
class heap_buffer {
 public:
  heap_buffer() = default;
  explicit heap_buffer(const char* text);  // copies, NUL included
  heap_buffer(heap_buffer&& other) noexcept { move(other); }
  heap_buffer& operator=(heap_buffer&& other) noexcept;
  ~heap_buffer() { reset(); }

  // Takes the source's buffer; the source is left empty.
  void move(heap_buffer& source) noexcept;
  // Adopts a buffer of the storage (the old type text handed back by insert).
  static heap_buffer adopt(platform::HANDLE heap, char* chars, std::size_t length) noexcept;
  char* release() noexcept;
  void reset() noexcept;
  const char* c_str() const noexcept { return chars_; }
  std::size_t length() const noexcept { return length_; }

 private:
  platform::HANDLE heap_ = nullptr;
  char* chars_ = nullptr;
  std::size_t length_ = 0;
};

// The entry of `name`, or the block's empty entry; std::bad_cast when the entry carries
// another type text. The caller holds the block's lock.
entry& find(const char* name, const char* type);

// Inserts or replaces; returns the previous entry (value and type text) for the caller to
// free. The caller holds the block's lock.
entry insert(const char* name, entry value);

// A copy of the value stored under `name`, or T{} when absent or untyped.
template <typename T>
T get(const char* name) {
  block& storage = get_storage_block();
  std::lock_guard guard(storage.lock);
  const entry& found = find(name, typeid(T).name());
  if (found.type == nullptr || found.value == nullptr) return T{};
  return *static_cast<const T*>(found.value);
}

// Stores a copy of a trivially copyable value in the process heap under `name` and frees the
// value it replaces.
template <typename T>
void set(const char* name, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>, "the storage frees values without destructors");
  block& storage = get_storage_block();
  std::lock_guard guard(storage.lock);
  find(name, typeid(T).name());  // refuses a name that holds another type
  heap_buffer type(typeid(T).name());
  void* cell = allocate(storage.heap, sizeof(T));
  std::memcpy(cell, &value, sizeof(T));
  entry previous{};
  try {
    previous = insert(name, entry{cell, storage.heap, const_cast<char*>(type.c_str()), type.length()});
  } catch (...) {
    deallocate(storage.heap, cell);
    throw;
  }
  type.release();  // the storage owns it now
  deallocate(previous.heap, previous.value);
  heap_buffer::adopt(previous.heap, previous.type, previous.type_length);
}

namespace detail {
#if QEL_TEST_HOOKS
// Tests only: frees the block with everything in it, removes its class and forgets it, so
// that the next use creates a new one.
void reset_for_testing();
#endif  // QEL_TEST_HOOKS
// Frees every node with its name, value and type text.
void free_tree(block& storage);
// Inserts into the name tree, keeping it height-balanced (see insert).
entry map_insert(block& storage, const char* name, entry value);
}  // namespace detail

}  // namespace qel::process_storage
