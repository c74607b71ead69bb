// A data class that counts its conversions, so tests see how often each one ran.
#pragma once

#include <atomic>
#include <string>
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
    SerializableData::Deserialize(value, bytes);
  }

  mutable std::atomic<int> serializations{0};
  mutable std::atomic<int> deserializations{0};
};

}  // namespace qel::serialization::testing
