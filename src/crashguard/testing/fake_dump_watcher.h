// A stand-in for the product's resident dump watcher: serves its local RPC endpoint through the
// platform layer's server, records every request as it arrived and answers as told.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qel::crashguard::testing {

class FakeDumpWatcher {
 public:
  // Serves the endpoint (one watcher at a time); answers 0.
  explicit FakeDumpWatcher(const std::wstring& endpoint);
  ~FakeDumpWatcher();
  FakeDumpWatcher(const FakeDumpWatcher&) = delete;
  FakeDumpWatcher& operator=(const FakeDumpWatcher&) = delete;

  // The 32-bit result of every following call.
  void AnswerWith(std::uint32_t status) { answer_.store(status); }
  // Following calls are read and then dropped without an answer.
  void HangUp() { hang_up_.store(true); }
  // The whole requests received so far, in order, as the old frame laid them out: interface id
  // (16 bytes), major and minor version (u16 each), procedure (u32), argument count (u32), the
  // arguments.
  std::vector<std::string> Requests() const;

  // The server side of one call (the layer's routine calls it).
  std::uint32_t Record(std::string request, bool& answer);

 private:
  std::wstring endpoint_;
  std::atomic<std::uint32_t> answer_{0};
  std::atomic<bool> hang_up_{false};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace qel::crashguard::testing
