// Private to the platform layer: the kernel object behind a file or folder handle.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/detail/handles.h"

namespace qel::platform::detail {

class directory_watch;  // files/directory_changes.cc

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
  // Opened with FILE_FLAG_OVERLAPPED (a folder): its change watch, made by the first read.
  void set_overlapped() { overlapped_ = true; }
  bool overlapped() const { return overlapped_; }
  std::shared_ptr<directory_watch> watch() const {
    std::lock_guard guard(lock_);
    return watch_;
  }
  void set_watch(std::shared_ptr<directory_watch> watch) {
    std::lock_guard guard(lock_);
    watch_ = std::move(watch);
  }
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
  bool overlapped_ = false;
  std::shared_ptr<directory_watch> watch_;  // under lock_
};

}  // namespace qel::platform::detail
