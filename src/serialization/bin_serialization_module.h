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
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/cancellation/registrations.h"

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

}  // namespace qel::serialization
