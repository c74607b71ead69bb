// The binary serialization module: the process's registry of data types. It makes a new, empty
// data object for a type name through the creator registered under that name; a registration
// lasts as long as its cookie, and releasing the cookie waits until no data made through it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "serialization/data.h"
#include "serialization/data_types.h"
#include "tasklib/keep_registered.h"
#include "tasklib/registrations.h"

namespace qel::serialization {

// Makes a new data object for the type name it is given.
using data_creator = std::function<std::shared_ptr<IData>(const std::string& type_name)>;

class IBinSerializationModule : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IBinSerializationModule>) const { return 2; }
  // The longevity of the module's lifetime singleton (201006).
  virtual std::uint32_t GetLongevity() const = 0;
  // Several registrations of one name may exist; the oldest one still registered is used.
  virtual std::shared_ptr<tasklib::keep_registered> RegisterCreator(const std::string& type_name,
                                                                    data_creator creator) = 0;
  // An empty holder for an unknown name or a creator that gives no data; the creator's
  // exceptions pass through.
  virtual holder_ptr CreateData(const std::string& type_name) = 0;
  // Wraps data the caller made; the holder keeps the module that contains `address` loaded.
  virtual holder_ptr CreateData(std::shared_ptr<IData> data, const void* address) = 0;
};

namespace detail::bin_ser {
// The version check of GetBinSerializationModule: once per `checked` flag; qel::WrongIfcVersion
// when the module's bases or interface are of another version.
std::shared_ptr<IBinSerializationModule> checked_module(std::shared_ptr<IBinSerializationModule> module,
                                                        std::atomic<bool>& checked);
}  // namespace detail::bin_ser

// The process-wide list of run-long type registrations; destroyed one longevity above the
// serialization modules, so every registration in it goes before they do.
tasklib::registrations& ModuleTypeRegistrations();

// The registration of compound type T: a binary creator of Data under T's type text and, when N
// is 1, T's JSON converters.
template <typename T, typename Data, int N>
struct serialization_traits_impl {
  static void register_type(tasklib::registrations& list, IBinSerializationModule& module) {
    list.add(module.RegisterCreator(
        type_name<T>(), [](const std::string&) -> std::shared_ptr<IData> { return std::make_shared<Data>(); }));
    if constexpr (N == 1) {
      // PROVISIONAL: the JSON conversion module does not exist yet; its converters are
      // registered here once it does. Nothing is registered meanwhile.
    }
  }
};

// Registers T with its JSON converters into `list`.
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
