// The framework modules that later components implement: their interface identities (the
// versions the getters require), library descriptors, acquire functions, accessors and
// getters. Each component defines its interfaces (whose first own function is
// `InterfaceVersion(qel::mi::interface_tag<I>)`), its acquire function and its getter.
#pragma once

#include <cstdint>
#include <memory>

#include "mi/interfaces.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"

// ---- Task library ----
namespace qel::tasklib {
class task_processor_ifc;
class tasks_core_module;
class task_scheduler_ifc;
class performance_logger_storage_module;

namespace detail {
using tasks_library_descriptor = mi::named_library<"tasks_core.dll">;
std::shared_ptr<tasks_core_module> get_tasks_module();
}  // namespace detail

namespace performance_logger {
using performance_logger_storage_library_descriptor = mi::named_library<"tasks_core.dll">;
std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module();
}  // namespace performance_logger

using tasks_module_accessor =
    mi::registry_module_interface<tasks_core_module, &detail::get_tasks_module, detail::tasks_library_descriptor>;
using performance_logger_storage_accessor =
    mi::registry_module_interface<performance_logger_storage_module,
                                  &performance_logger::get_performance_logger_storage_module,
                                  performance_logger::performance_logger_storage_library_descriptor>;
}  // namespace qel::tasklib

QEL_INTERFACE_IDENTITY(qel::tasklib::task_processor_ifc, 4);
QEL_INTERFACE_IDENTITY(qel::tasklib::tasks_core_module, 6);
QEL_INTERFACE_IDENTITY(qel::tasklib::task_scheduler_ifc, 9);

// ---- Serialization ----
namespace qel::serialization {
class IJsonConversionModule;
class IBinSerializationModule;

namespace detail {
using LibraryDescriptor = mi::named_library<"serialization.dll">;
namespace json_conv {
std::shared_ptr<IJsonConversionModule> CreateJsonConversionModule();
}
namespace bin_ser {
std::shared_ptr<IBinSerializationModule> CreateBinSerializationModule();
}
}  // namespace detail

using JsonConversionModuleAccessor =
    mi::registry_module_interface<IJsonConversionModule, &detail::json_conv::CreateJsonConversionModule,
                                  detail::LibraryDescriptor>;
using BinSerializationModuleAccessor =
    mi::registry_module_interface<IBinSerializationModule, &detail::bin_ser::CreateBinSerializationModule,
                                  detail::LibraryDescriptor>;

// qel::exceptions::error "JSON Conversion Module already unloaded." when the module is gone.
std::shared_ptr<IJsonConversionModule> GetJsonConversionModule();
// qel::exceptions::error "Binary Serialization Module already unloaded." when the module is gone.
std::shared_ptr<IBinSerializationModule> GetBinSerializationModule();
}  // namespace qel::serialization

QEL_INTERFACE_IDENTITY(qel::serialization::IBinSerializationModule, 2);
QEL_INTERFACE_IDENTITY(qel::serialization::IJsonConversionModule, 3);

// ---- Event routing ----
namespace qel::event_routing {
class IModule;
class IEventRouting;
class IRequestRouting;
class ISnowballRouting;

namespace detail {
using LibraryDescriptor = mi::named_library<"event_routing.dll">;
std::shared_ptr<IModule> CreateModule();
}  // namespace detail

using ModuleAccessor = mi::registry_module_interface<IModule, &detail::CreateModule, detail::LibraryDescriptor>;
}  // namespace qel::event_routing

QEL_INTERFACE_IDENTITY(qel::event_routing::IModule, 16);
QEL_INTERFACE_IDENTITY(qel::event_routing::IEventRouting, 15);
QEL_INTERFACE_IDENTITY(qel::event_routing::IRequestRouting, 10);
QEL_INTERFACE_IDENTITY(qel::event_routing::ISnowballRouting, 4);

// ---- RPC bridge ----
namespace qel::event_routing::rpc {
class IModule;

namespace detail {
using LibraryDescriptor = mi::named_library<"event_routing_rpc.dll">;
std::shared_ptr<IModule> CreateRpcModule();
}  // namespace detail

using RpcModuleAccessor = mi::registry_module_interface<IModule, &detail::CreateRpcModule, detail::LibraryDescriptor>;

std::shared_ptr<IModule> GetRpcModule();
}  // namespace qel::event_routing::rpc

QEL_INTERFACE_IDENTITY(qel::event_routing::rpc::IModule, 10);
