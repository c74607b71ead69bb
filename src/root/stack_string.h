// A wide string whose first storage lies inside the owning object: short texts (key paths, value
// names) need no heap allocation; longer ones go to the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qel::root {
namespace detail {

// A fixed buffer handed out by bumping a counter. A request takes all the room still free (so
// the first long string takes the whole buffer); releasing the most recent allocation moves
// the counter back, releasing older ones does nothing.
template <std::size_t Bytes>
class stack_arena {
 public:
  stack_arena() = default;
  stack_arena(const stack_arena&) = delete;
  stack_arena& operator=(const stack_arena&) = delete;

  // Null when the request does not fit.
  void* allocate(std::size_t bytes) {
    if (bytes > Bytes - used_) return nullptr;
    last_ = used_;
    used_ = Bytes;
    return buffer_ + last_;
  }

  void deallocate(const void* pointer) {
    const auto offset = static_cast<std::size_t>(static_cast<const unsigned char*>(pointer) - buffer_);
    if (offset == last_) used_ = last_;
  }

  bool owns(const void* pointer) const {
    const auto* p = static_cast<const unsigned char*>(pointer);
    return p >= buffer_ && p < buffer_ + Bytes;
  }

 private:
  alignas(wchar_t) unsigned char buffer_[Bytes];
  std::size_t used_ = 0;
  std::size_t last_ = 0;
};

template <typename T, std::size_t Bytes>
class stack_allocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  template <typename U>
  struct rebind {
    using other = stack_allocator<U, Bytes>;
  };

  explicit stack_allocator(stack_arena<Bytes>& arena) noexcept : arena_(&arena) {}
  template <typename U>
  stack_allocator(const stack_allocator<U, Bytes>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (void* p = arena_->allocate(n * sizeof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (arena_->owns(p))
      arena_->deallocate(p);
    else
      std::allocator<T>().deallocate(p, n);
  }

  stack_arena<Bytes>* arena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const stack_allocator<U, Bytes>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  stack_arena<Bytes>* arena_;
};

}  // namespace detail

// Chars characters (terminator included) fit inside the object: stack_wstring<256> holds key
// paths up to 255 characters, stack_wstring<64> value names up to 63. Copies and moves copy the
// text into the new object's own buffer.
template <std::size_t Chars>
class stack_wstring {
 public:
  using allocator_type = detail::stack_allocator<wchar_t, Chars * sizeof(wchar_t)>;
  using string_type = std::basic_string<wchar_t, std::char_traits<wchar_t>, allocator_type>;

  stack_wstring() : text_(allocator_type(arena_)) { text_.reserve(Chars - 1); }
  stack_wstring(std::wstring_view text) : stack_wstring() { text_.assign(text.data(), text.size()); }
  stack_wstring(const wchar_t* text) : stack_wstring(std::wstring_view(text ? text : L"")) {}
  stack_wstring(const stack_wstring& other) : stack_wstring(other.view()) {}
  stack_wstring& operator=(const stack_wstring& other) {
    if (this != &other) text_.assign(other.text_.data(), other.text_.size());
    return *this;
  }
  stack_wstring& operator=(std::wstring_view text) {
    text_.assign(text.data(), text.size());
    return *this;
  }

  string_type& str() { return text_; }
  const string_type& str() const { return text_; }
  std::wstring_view view() const { return {text_.data(), text_.size()}; }
  operator std::wstring_view() const { return view(); }
  const wchar_t* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Whether the text lies in the object's own buffer.
  bool in_place() const { return arena_.owns(text_.data()); }

 private:
  detail::stack_arena<Chars * sizeof(wchar_t)> arena_;  // declared first: outlives text_
  string_type text_;
};

}  // namespace qel::root
