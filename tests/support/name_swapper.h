// Races for the file tests: a thread that keeps exchanging two names in one folder (renameat2
// with RENAME_EXCHANGE, so each name always exists), as a user who can write the folder could
// swap a file for a link or a FIFO while the program opens it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace qel::test {

class name_swapper {
 public:
  name_swapper(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)), thread_([this] { run(); }) {}
  ~name_swapper() {
    stop_ = true;
    thread_.join();
  }
  name_swapper(const name_swapper&) = delete;
  name_swapper& operator=(const name_swapper&) = delete;

 private:
  void run() {
    while (!stop_) ::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE);
  }

  std::string first_, second_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lets an open that waits for a FIFO's writer (under either name) through.
inline void release_blocked_fifo_reader(const std::string& first, const std::string& second) {
  for (const std::string* name : {&first, &second}) {
    const int fd = ::open(name->c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qel::test
