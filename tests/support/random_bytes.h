// Reproducible random test data.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace qel::test {

// `size` bytes drawn from `rng`, every byte value equally likely.
inline std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(rng));
  return bytes;
}

// `size` bytes of a generator seeded with `seed`: the same bytes on every run.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace qel::test
