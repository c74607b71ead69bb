// The one owner of platform handles: `unique_handle<Traits>` closes what it holds when it goes
// or is reset; the traits say which value means "no handle" and how a handle is closed.
#pragma once

#include <utility>

#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winsvc.h"

namespace qel::handles {

template <typename Traits>
class unique_handle {
 public:
  using handle_type = typename Traits::handle_type;

  unique_handle() = default;
  explicit unique_handle(handle_type handle) : handle_(handle) {}
  unique_handle(unique_handle&& other) noexcept : handle_(other.release()) {}
  unique_handle& operator=(unique_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  ~unique_handle() { reset(); }

  handle_type get() const { return handle_; }
  bool valid() const { return handle_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }

  // Gives the handle up without closing it.
  handle_type release() { return std::exchange(handle_, Traits::invalid()); }
  // Closes the held handle (if any) and holds `handle`.
  void reset(handle_type handle = Traits::invalid()) {
    if (valid()) Traits::close(handle_);
    handle_ = handle;
  }

 private:
  handle_type handle_ = Traits::invalid();
};

// Kernel objects whose "no handle" is null: processes, threads, tokens, events, mappings.
struct kernel_traits {
  using handle_type = platform::HANDLE;
  static handle_type invalid() { return nullptr; }
  static void close(handle_type handle) { platform::CloseHandle(handle); }
};
// Files, whose "no handle" is INVALID_HANDLE_VALUE.
struct file_traits {
  using handle_type = platform::HANDLE;
  static handle_type invalid() { return platform::INVALID_HANDLE_VALUE; }
  static void close(handle_type handle) { platform::CloseHandle(handle); }
};
// Directory searches (FindFirstFileExW).
struct find_traits {
  using handle_type = platform::HANDLE;
  static handle_type invalid() { return platform::INVALID_HANDLE_VALUE; }
  static void close(handle_type handle) { platform::FindClose(handle); }
};
// Volume searches (FindFirstVolumeW).
struct volume_find_traits {
  using handle_type = platform::HANDLE;
  static handle_type invalid() { return platform::INVALID_HANDLE_VALUE; }
  static void close(handle_type handle) { platform::FindVolumeClose(handle); }
};
// The service control manager and its services.
struct service_traits {
  using handle_type = platform::SC_HANDLE;
  static handle_type invalid() { return nullptr; }
  static void close(handle_type handle) { platform::CloseServiceHandle(handle); }
};

using kernel_handle = unique_handle<kernel_traits>;
using file_handle = unique_handle<file_traits>;
using find_handle = unique_handle<find_traits>;
using volume_find_handle = unique_handle<volume_find_traits>;
using service_handle = unique_handle<service_traits>;

}  // namespace qel::handles
