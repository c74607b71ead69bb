// A stand-in for the product's resident dump watcher: serves its local RPC endpoint on a
// thread of the test, records every request as it arrived and answers as told.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::crashguard::testing {

class FakeDumpWatcher {
 public:
  // Listens at the endpoint's socket (its folder made 0700 when missing); answers 0.
  explicit FakeDumpWatcher(const std::wstring& endpoint);
  ~FakeDumpWatcher();
  FakeDumpWatcher(const FakeDumpWatcher&) = delete;
  FakeDumpWatcher& operator=(const FakeDumpWatcher&) = delete;

  // The 32-bit result of every following call.
  void AnswerWith(std::uint32_t status) { answer_.store(status); }
  // Following calls are read and then dropped without an answer.
  void HangUp() { hang_up_.store(true); }
  // The whole requests received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Answer(int connection);

  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<std::uint32_t> answer_{0};
  std::atomic<bool> hang_up_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qel::crashguard::testing
