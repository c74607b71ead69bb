// The response sink of the submission client: collects a response body into a byte vector that
// the client takes out afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/streams.h"

namespace qel::rw {

class BufferStealer : public net::IOutputStream {
 public:
  // The service's answers are small messages. A body beyond this, announced or received, is the
  // service's fault: without a bound an endless answer grows the process without end.
  static constexpr std::size_t answer_limit = std::size_t{16} << 20;

  explicit BufferStealer(std::size_t limit = answer_limit) : limit_(limit) {}

  // Grows the capacity to at least `count` (never shrinks it, never changes the size). A count
  // above the limit throws net::WinHttpException 12152 (invalid server response) and allocates
  // nothing.
  void Reserve(std::uint64_t count) override;
  // Appends; bytes that would take the body past the limit throw as Reserve does, and nothing of
  // them is kept.
  void Write(const std::uint8_t* bytes, std::uint64_t count) override;
  std::uint64_t Size() override { return bytes_.size(); }

  // Moves the collected bytes out, leaving the stealer empty.
  std::vector<std::uint8_t> Steal() { return std::exchange(bytes_, {}); }

 private:
  [[noreturn]] void ThrowTooLarge() const;

  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::rw
