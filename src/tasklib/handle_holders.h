// Owning holders of kernel handles, shared between the objects that wait on them (ended states,
// threads and the tests of the library's waits).
#pragma once

#include <memory>

#include "platform/handleapi.h"
#include "platform/windef.h"

namespace qel::wrappers {
namespace detail {

struct traits_basic_win_handle {
  static platform::HANDLE invalid() noexcept { return nullptr; }
  static void close(platform::HANDLE handle) noexcept { platform::CloseHandle(handle); }
};

}  // namespace detail

// Owns a handle and closes it when it is not null.
template <typename Traits = detail::traits_basic_win_handle>
class basic_handle_of {
 public:
  basic_handle_of() noexcept = default;
  explicit basic_handle_of(platform::HANDLE handle) noexcept : handle_(handle) {}
  basic_handle_of(const basic_handle_of&) = delete;
  basic_handle_of& operator=(const basic_handle_of&) = delete;
  ~basic_handle_of() {
    if (handle_ != Traits::invalid()) Traits::close(handle_);
  }

  platform::HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Traits::invalid(); }

 private:
  platform::HANDLE handle_ = Traits::invalid();
};

using basic_handle = basic_handle_of<>;

// A shared owner of a new holder for `handle`, in one allocation.
inline std::shared_ptr<basic_handle> make_shared_handle(platform::HANDLE handle) {
  return std::make_shared<basic_handle>(handle);
}

// Replaces what `holder` owns with a new holder for `handle`; the old one is released.
inline void reset_shared_handle(std::shared_ptr<basic_handle>& holder, platform::HANDLE handle) {
  holder = make_shared_handle(handle);
}

}  // namespace qel::wrappers
