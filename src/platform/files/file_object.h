// Private to the platform layer: the kernel object behind a file or folder handle.
#pragma once

#include <mutex>
#include <string>

#include "platform/detail/handles.h"

namespace qel::platform::detail {

class file_object : public kernel_object {
 public:
  file_object(int fd, std::string path, DWORD access, bool delete_on_close = false)
      : fd_(fd), path_(std::move(path)), access_(access), delete_on_close_(delete_on_close) {}
  ~file_object() override;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;

  int fd() const { return fd_; }
  // The native path the handle was opened with, or renamed to through the handle.
  std::string path() const {
    std::lock_guard guard(lock_);
    return path_;
  }
  void set_path(std::string path) {
    std::lock_guard guard(lock_);
    path_ = std::move(path);
  }
  DWORD access() const { return access_; }
  // The file's name goes when this object does (the disposition set through a handle).
  void set_delete_on_close(bool remove) {
    std::lock_guard guard(lock_);
    delete_on_close_ = remove;
  }

 private:
  int fd_;
  mutable std::mutex lock_;
  std::string path_;
  DWORD access_;
  bool delete_on_close_;
};

}  // namespace qel::platform::detail
