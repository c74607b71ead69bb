// The longevities of the program's lifetime singletons and at-exit actions. The highest is
// destroyed first; among equal longevities the most recently created goes first.
#pragma once

#include <cstdint>

namespace qel::lifetime::longevity {

inline constexpr std::uint32_t application_options = 301001;  // qel::bugreport::Globals
inline constexpr std::uint32_t process_watcher_stop = 301001;
inline constexpr std::uint32_t module_task_container_action = 301001;
inline constexpr std::uint32_t crashguard_module_holder = 201015;
inline constexpr std::uint32_t settings_module_owner = 201014;
inline constexpr std::uint32_t rpc_module_owner = 201010;
inline constexpr std::uint32_t rpc_module_implementation = 201009;
inline constexpr std::uint32_t event_routing_module_owner = 201008;
inline constexpr std::uint32_t serialization_type_registrations = 201007;  // ModuleTypeRegistrations
inline constexpr std::uint32_t serialization_module_owners = 201006;
inline constexpr std::uint32_t tasks_module_owner = 201005;
inline constexpr std::uint32_t performance_logger_storage_owner = 201004;
inline constexpr std::uint32_t thread_class_data_action = 201002;
inline constexpr std::uint32_t log_module_owner = 201001;
inline constexpr std::uint32_t module_accessor = 200999;
inline constexpr std::uint32_t window_thread_handling = 200999;  // InWndProcHandlingManager
inline constexpr std::uint32_t hardware_breakpoint_provider = 100000;
inline constexpr std::uint32_t task_thread_data = 200;
inline constexpr std::uint32_t low_level = 10;  // thread statistics, HTTP settings, protobuf shutdown
inline constexpr std::uint32_t lifetime_lock = 0;

// Levels from here up are handed to the process's on-exit callback store, so that the
// singletons of every module of the process die in one global order.
inline constexpr std::uint32_t process_wide_levels = 200000;
// The threshold of a host that unloads a framework module (on_bexal_dll_unload).
inline constexpr std::uint32_t module_unload_threshold = 100000;

}  // namespace qel::lifetime::longevity
