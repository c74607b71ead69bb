// The response sink of the submission client: collects a response body into a byte vector that
// the client takes out afterwards.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "net/streams.h"

namespace qel::rw {

class BufferStealer : public net::IOutputStream {
 public:
  // Grows the capacity to at least `count` (at most `reserve_limit`: the count comes from the
  // server's Content-Length, which must not make us allocate gigabytes up front); never shrinks
  // it and never changes the size.
  static constexpr std::uint64_t reserve_limit = std::uint64_t{64} << 20;
  void Reserve(std::uint64_t count) override;
  void Write(const std::uint8_t* bytes, std::uint64_t count) override;
  std::uint64_t Size() override { return bytes_.size(); }

  // Moves the collected bytes out, leaving the stealer empty.
  std::vector<std::uint8_t> Steal() { return std::exchange(bytes_, {}); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::rw
