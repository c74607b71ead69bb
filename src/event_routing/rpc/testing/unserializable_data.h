// A data value that cannot be turned into bytes, in a holder of its own: what the bridge must
// never put on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "mi/interfaces.h"
#include "serialization/data.h"

namespace qel::event_routing::rpc::testing {

class unserializable_data final : public mi::Exportable<serialization::IData> {
 public:
  std::string GetTypeName() const override { return "int32"; }
  bool IsSerializable() const override { return false; }
  void GetSerializedData(const std::uint8_t*&, std::size_t&) const override {
    throw std::logic_error("unserializable data asked for its bytes");
  }
  void SetSerializedData(const std::uint8_t*, std::size_t) override {}
};

class plain_holder final : public mi::Exportable<serialization::IDataHolder> {
 public:
  explicit plain_holder(std::shared_ptr<serialization::IData> data) : data_(std::move(data)) {}
  serialization::IData* GetData() const override { return data_.get(); }

 private:
  std::shared_ptr<serialization::IData> data_;
};

inline serialization::holder_ptr make_unserializable() {
  return std::make_shared<plain_holder>(std::make_shared<unserializable_data>());
}

}  // namespace qel::event_routing::rpc::testing
