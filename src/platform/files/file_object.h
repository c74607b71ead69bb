// Private to the platform layer: the kernel object behind a file or folder handle.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/detail/handles.h"
#include "platform/files/share_marks.h"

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
  // The marks of the handle's share mode (share_marks.h), released with the object.
  void set_share_marks(share_marks marks) { marks_ = marks; }
  // The descriptor whose locks are the handle's own: a look from it at the marks of the file
  // sees those of every other open only.
  int marks_fd() const { return marks_.fd >= 0 ? marks_.fd : fd_; }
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
  share_marks marks_;
  bool overlapped_ = false;
  std::shared_ptr<directory_watch> watch_;  // under lock_
};

}  // namespace qel::platform::detail
