/*
 * Gives access to the process's binary serialization module and to the list of type registrations
 * that has to be destroyed before it. GetBinSerializationModule fetches the module from its
 * accessor and passes it through checked_module, which turns a missing module into an error and
 * checks the interface version. The registration list takes its own longevity from the module, so
 * creating the list needs a live module.
 */
#include "serialization/bin_serialization_module.h"

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"
#include "mi/version_check.h"
#include "serialization/data_creator_map.h"

namespace qel::serialization {

namespace detail::bin_ser {

std::shared_ptr<IBinSerializationModule> CreateBinSerializationModule() {
  using owner =
      mi::ModuleWrapper<impl::BinSerializationModule, IBinSerializationModule, &mi::detail::GetModuleLifetimeObject,
                        lifetime::longevity::serialization_module_owners, 1>;
  return owner::Acquire();
}

std::shared_ptr<IBinSerializationModule> checked_module(std::shared_ptr<IBinSerializationModule> module,
                                                        std::atomic<bool>& checked) {
  // Must come before the version check, which dereferences the module.
  if (!module) throw exceptions::error("Binary Serialization Module already unloaded.");
  mi::CheckInterfaceVersionOnce(*module, checked);
  return module;
}

}  // namespace detail::bin_ser

std::shared_ptr<IBinSerializationModule> GetBinSerializationModule() {
  // Shared by all callers of this function; atomic because they may be on different threads.
  static std::atomic<bool> checked{false};
  std::shared_ptr<IBinSerializationModule> module;
  try {
    module = BinSerializationModuleAccessor().GetInstance().lock();
  } catch (const lifetime::object_already_destroyed&) {
    // The accessor itself is gone at the end of the process: the module went before it.
  }
  return detail::bin_ser::checked_module(std::move(module), checked);
}

namespace {

// One above the module's own longevity, asked of the module when the list is created.
struct registrations_longevity {
  // With the module's longevity of 201006 this gives 201007. It throws if the module is already
  // unloaded.
  static std::uint32_t longevity() { return GetBinSerializationModule()->GetLongevity() + 1; }
};

// Holds the two named constants to the same distance of one that the run-time value above uses.
static_assert(lifetime::longevity::serialization_type_registrations ==
              lifetime::longevity::serialization_module_owners + 1);

}  // namespace

tasklib::registrations& ModuleTypeRegistrations() {
  return lifetime::basic_singleton<tasklib::registrations, registrations_longevity>::instance();
}

}  // namespace qel::serialization
