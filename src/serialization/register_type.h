// The registration of a compound type with both serialization modules.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "serialization/bin_serialization_module.h"
#include "serialization/json_converters.h"
#include "tasklib/registrations.h"

namespace qel::serialization {

// A binary creator of Data under T's type text and, when N is 1, T's JSON converters.
template <typename T, typename Data, int N>
struct serialization_traits_impl {
  static void register_type(tasklib::registrations& list, IBinSerializationModule& module) {
    list.add(module.RegisterCreator(
        type_name<T>(), [](const std::string&) -> std::shared_ptr<IData> { return std::make_shared<Data>(); }));
    if constexpr (N == 1) {
      list.add(GetJsonConversionModule()->RegisterConverter(type_name<T>(), impl::DataToJsonLambda<T>(),
                                                            impl::DataFromJsonLambda<T>()));
    }
  }
};

// Registers T (with its JSON converters when N is 1) into `list`.
template <typename T, int N = 1>
void register_type(tasklib::registrations& list) {
  serialization_traits_impl<T, SerializableData<T>, N>::register_type(list, *GetBinSerializationModule());
}

// Registers T for the whole run, once per process.
template <typename T, int N = 1>
void register_type_for_run() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return;
  register_type<T, N>(ModuleTypeRegistrations());
  registered.store(true, std::memory_order_release);
}

}  // namespace qel::serialization
