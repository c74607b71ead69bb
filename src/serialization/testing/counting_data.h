// A data class that counts its conversions, so tests see how often each one ran.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "serialization/data_types.h"

namespace qel::serialization::testing {

class counting_string_data final : public SerializableData<std::tuple<std::string>> {
 public:
  void Serialize(const std::tuple<std::string>& value, std::vector<std::uint8_t>& bytes) const override {
    serializations.fetch_add(1);
    SerializableData::Serialize(value, bytes);
  }
  void Deserialize(std::tuple<std::string>& value, const std::vector<std::uint8_t>& bytes) const override {
    deserializations.fetch_add(1);
    // Holds the conversion open until every expected reader has set out, so that they all
    // arrive while it runs.
    while (readers_started.load() < readers_expected) std::this_thread::yield();
    SerializableData::Deserialize(value, bytes);
  }

  mutable std::atomic<int> serializations{0};
  mutable std::atomic<int> deserializations{0};
  // Readers count themselves in just before they ask for the value.
  std::atomic<int> readers_started{0};
  int readers_expected = 0;
};

}  // namespace qel::serialization::testing
