// A data value that says it is not serializable, in a holder of its own: what the bridge must
// never put on the wire. Its bytes would read as the int32 1, so a send that ignored the answer
// would be seen arriving.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mi/interfaces.h"
#include "serialization/data.h"

namespace qel::event_routing::rpc::testing {

class unserializable_data final : public mi::Exportable<serialization::IData> {
 public:
  std::string GetTypeName() const override { return "int32"; }
  bool IsSerializable() const override { return false; }
  void GetSerializedData(const std::uint8_t*& data, std::size_t& size) const override {
    static const std::uint8_t one[] = {1, 0, 0, 0};
    data = one;
    size = sizeof one;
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
