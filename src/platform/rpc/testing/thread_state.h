// What a thread of this process is blocked in, as the kernel shows it: tests wait for a caller
// to be inside the system call they mean to interrupt, instead of sleeping.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qel::platform::rpc::testing {

// Waits (up to ten seconds) until thread `tid` is blocked in system call `number`
// (/proc/self/task/<tid>/syscall names it first); false when it never was.
inline bool wait_until_blocked_in(pid_t tid, long number) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream state(path);
    long current = -1;
    if (state >> current && current == number) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace qel::platform::rpc::testing
