// Ends like the application (after-main list after `main`) and prints what a module accessor
// and its getter answer between the destruction of the module's owner and of the accessor.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "lifetime/after_main.h"
#include "lifetime/at_exit.h"
#include "mi/module_interface.h"
#include "mi/module_wrapper.h"

namespace qel::probe {

class IProbeModule : public ModuleInterfaceBase {
 public:
  // Must equal the version given to QEL_INTERFACE_IDENTITY below, because CheckInterfaceVersion
  // throws WrongIfcVersion when the two differ.
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IProbeModule>) const { return 1; }
  virtual int Answer() const = 0;
};

}  // namespace qel::probe

QEL_INTERFACE_IDENTITY(qel::probe::IProbeModule, 1);

namespace {

using namespace qel;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed line by line, so that output already printed is not lost if the process dies during
  // teardown.
  std::fflush(stdout);
}

class ProbeModule : public mi::Module<probe::IProbeModule> {
 public:
  ~ProbeModule() override { say("module destroyed"); }
  int Answer() const override { return 7; }
};

using Owner = mi::ModuleWrapper<ProbeModule, probe::IProbeModule, &mi::detail::GetModuleLifetimeObject, 201014>;
using Accessor = mi::ModuleInterface<probe::IProbeModule, &Owner::Acquire, &mi::detail::GetModuleLifetimeObject,
                                     mi::EmptyLibraryDescriptor>;

std::atomic<bool> checked{false};
std::shared_ptr<probe::IProbeModule> still_held;

// Asks for the module in three ways: IsAvailable, Get and the checked getter. The getter reports a
// missing module by throwing, so its message becomes part of the line instead of ending the probe.
void report(const char* when) {
  Accessor accessor;
  std::string line = std::string(when) + ": available " + (accessor.IsAvailable() ? "yes" : "no") + ", get " +
                     (accessor.Get() != nullptr ? "module" : "null");
  try {
    line += ", getter " +
            std::to_string(
                mi::GetCheckedModule<Accessor, exceptions::error>(checked, "Probe module already unloaded.")->Answer());
  } catch (const exceptions::error& e) {
    line += std::string(", getter: ") + e.what();
  }
  say(line);
}

}  // namespace

int main(int argc, char** argv) {
  report("running");
  // With the argument "hold", a strong reference outlives the owner. The owner's destructor then
  // sees a use count other than 1, reports it, and leaves the module alive.
  if (argc > 1 && std::string(argv[1]) == "hold") still_held = Accessor().GetInstance().lock();
  lifetime::create_at_exit_action_node(201000, [] {
    report("between owner and accessor");
    if (still_held) say("still held answers " + std::to_string(still_held->Answer()));
    // Drops the held reference inside this action, so in the "hold" run "module destroyed" follows
    // "still held answers 7".
    still_held.reset();
  });
  // Run explicitly while main is still active, so the last line is printed only after the list has
  // finished.
  main::impl::at_exit_action_node::run_all();
  say("after-main list done");
  return 0;
}
