// One object per thread and type kept between log lines, so that a line does not build its
// buffers anew. Taken and given back by value: a nested use (a statement made while another is
// being formatted) or a statement finished on another thread finds no spare and makes its own,
// and no thread ever touches another's spare. Once the thread's spare is destroyed (a statement
// in a late thread-exit destructor), nothing is kept any more.
#pragma once

#include <utility>

namespace qel::log::detail {

template <typename T>
class thread_spare {
 public:
  // The calling thread's spare, or a default T (empty) when there is none.
  static T take() {
    slot* spare = current();
    return spare != nullptr ? std::exchange(spare->value, T{}) : T{};
  }
  static void give_back(T&& value) noexcept {
    if (slot* spare = current()) spare->value = std::move(value);
  }

 private:
  struct slot {
    T value;
    bool& gone;
    ~slot() { gone = true; }
  };
  // Function-local: g++ 12 leaves an inline thread_local variable template uninitialised.
  static slot* current() {
    thread_local bool gone = false;  // trivial, so still readable after the slot is destroyed
    if (gone) return nullptr;
    thread_local slot spare{T{}, gone};
    return &spare;
  }
};

}  // namespace qel::log::detail
