// What the local RPC tests see of a server from outside: a wait, with a generous limit, for a
// condition that its threads bring about, and counts of a process's entries in /proc (its
// threads, its descriptors).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace qel::platform::rpc::testing {

// Waits until `done` holds: false when it did not within `limit`.
template <typename Fn>
bool eventually(Fn&& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// The entries of a folder such as /proc/self/task or /proc/self/fd.
inline std::size_t entries_in(const std::string& folder) {
  std::size_t count = 0;
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end; entry.increment(failed))
    ++count;
  return count;
}

}  // namespace qel::platform::rpc::testing
