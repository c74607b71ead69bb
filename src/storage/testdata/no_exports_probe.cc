// An executable linked without exports: it prints what it finds of the connectors.
#include <cstdio>

#include "lifetime/after_main.h"
#include "lifetime/longevity_levels.h"
#include "lifetime/singleton.h"
#include "platform/libloaderapi.h"
#include "storage/connectors.h"
#include "storage/on_exit.h"
#include "storage/process_storage.h"

namespace {

// Its one visible effect is the line printed on destruction, which shows in the output whether the
// exit run reached the object.
struct reports_destruction {
  reports_destruction() = default;
  reports_destruction(const reports_destruction&) = delete;
  reports_destruction& operator=(const reports_destruction&) = delete;
  ~reports_destruction() { std::printf("destroyed at exit\n"); }
};

}  // namespace

// Prints one line per finding, in a fixed order, and returns 0 whatever it finds, so the result
// has to be read from the output.
int main() {
  namespace p = qel::platform;
  p::HMODULE self = p::GetModuleHandleW(nullptr);
  for (const char* name : {"qel_process_storage_allocate_connector", "qel_process_storage_deallocate_connector",
                           "onexit_register_connector_bexal_2", "on_bexal_dll_unload"})
    std::printf("%s %s\n", name, p::GetProcAddress(self, name) != nullptr ? "found" : "null");
  const auto& connectors = qel::process_storage::process_connectors();
  // Says "null" when both pointers are null; a single one that is set gives "set".
  std::printf("connectors %s\n", connectors.allocate == nullptr && connectors.deallocate == nullptr ? "null" : "set");
  // Storing and reading back must work without the connectors too, since allocation uses them just
  // when they are exported.
  qel::process_storage::set<unsigned>("probe", 7);
  std::printf("storage %u\n", qel::process_storage::get<unsigned>("probe"));
  try {
    qel::storage::register_on_exit_callback([] {}, self, 1);
    std::printf("registered\n");
  } catch (const qel::storage::exit_callback_not_found_exception& e) {
    std::printf("%s\n", e.what());
  }
  // Without the store the level waits as pending; the run with threshold 0 still destroys it.
  qel::lifetime::basic_singleton<reports_destruction, qel::lifetime::const_longevity_traits<201001>>::instance();
  for (std::uint32_t level : qel::lifetime::impl::longevity_levels::pending_levels())
    std::printf("levels pending: %u\n", level);
  // Flushed first, so the lines so far are out even if the run below does not come back.
  std::fflush(stdout);
  qel::main::impl::at_exit_action_node::run_all();
  return 0;
}
