// The registration of a compound type with both serialization modules.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "serialization/bin_serialization_module.h"
#include "serialization/json_converters.h"
#include "tasklib/cancellation/registrations.h"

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

// Registers T for the whole run, once per process: callers that race the first one wait until its
// registration is complete, and a registration that throws is tried again by the next caller.
template <typename T, int N = 1>
void register_type_for_run() {
  static std::once_flag registered;
  std::call_once(registered, [] { register_type<T, N>(ModuleTypeRegistrations()); });
}

}  // namespace qel::serialization
