// Data holders for tests: new data of a value, and a holder that carries no data.
#pragma once

#include <memory>

#include "mi/interfaces.h"
#include "serialization/holders.h"

namespace qel::event_routing::testing {

template <typename T>
serialization::holder_ptr holder_with(const T& value) {
  serialization::holder_ptr holder;
  *serialization::make_data<T>(holder) = value;
  return holder;
}

class no_data_holder final : public mi::Exportable<serialization::IDataHolder> {
 public:
  serialization::IData* GetData() const override { return nullptr; }
};

inline serialization::holder_ptr holder_without_data() { return std::make_shared<no_data_holder>(); }

}  // namespace qel::event_routing::testing
