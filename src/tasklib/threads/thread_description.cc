/*
 * Resolves two Kernel32.dll functions by name during static initialization and keeps the pointers
 * in atomics, so that the getters only have to load them. Both look-ups go through one template,
 * each with its own flag and its own slot. Naming a thread for the debugger uses neither slot and
 * goes through root::set_thread_name.
 */
#include "tasklib/threads/thread_description.h"

#include <atomic>

#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"
#include "root/random.h"

namespace qel::tasklib::detail {
namespace {

// Constant-initialised, so that a look-up made by an earlier initializer is not wiped.
constinit std::atomic<bool> g_set_looked_up{false};
constinit std::atomic<bool> g_get_looked_up{false};
constinit std::atomic<set_thread_description_function> g_set{nullptr};
constinit std::atomic<get_thread_description_function> g_get{nullptr};

template <typename Function>
void look_up_once(std::atomic<bool>& looked_up, std::atomic<Function>& kept, const char* name) {
  // The flag is set before the look-up is made, so one that finds nothing is not tried again and
  // its slot stays null.
  if (looked_up.exchange(true)) return;
  const platform::HMODULE kernel32 = platform::GetModuleHandleW(L"Kernel32.dll");
  if (kernel32 == nullptr) return;
  kept.store(reinterpret_cast<Function>(platform::GetProcAddress(kernel32, name)));
}

[[maybe_unused]] const bool g_looked_up_at_start =
    (look_up_set_thread_description(), look_up_get_thread_description(), true);

}  // namespace

void look_up_set_thread_description() { look_up_once(g_set_looked_up, g_set, "SetThreadDescription"); }

void look_up_get_thread_description() { look_up_once(g_get_looked_up, g_get, "GetThreadDescription"); }

set_thread_description_function set_thread_description() { return g_set.load(); }

get_thread_description_function get_thread_description() { return g_get.load(); }

void set_debugger_thread_name(const char* name) { root::set_thread_name(platform::GetCurrentThreadId(), name); }

}  // namespace qel::tasklib::detail
