// Private to the platform layer: the kernel object behind a file handle.
#pragma once

#include <string>

#include "platform/detail/handles.h"

namespace qel::platform::detail {

class file_object : public kernel_object {
 public:
  file_object(int fd, std::string path, DWORD access) : fd_(fd), path_(std::move(path)), access_(access) {}
  ~file_object() override;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  DWORD access() const { return access_; }

 private:
  int fd_;
  std::string path_;
  DWORD access_;
};

}  // namespace qel::platform::detail
