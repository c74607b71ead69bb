// A program without the version image, so that the settings module (which reads the product's
// identity when it is made) cannot be made in it. It installs the crash guard as the program
// does, on the folder given as its argument, and prints what the install left: a line at a
// time, so that a crash part-way shows how far it came.
#include <cstdio>
#include <exception>
#include <string>

#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "root/text.h"
#include "settings/settings_interface.h"

namespace {

void print(const char* format, auto... values) {
  std::printf(format, values...);
  std::fflush(stdout);
}

const char* SettingsModuleState() {
  try {
    return qel::settings::SettingsModuleInterface().IsAvailable() ? "made" : "gone";
  } catch (const std::exception&) {
    return "cannot be made";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace cg = qel::crashguard;
  print("settings module: %s\n", SettingsModuleState());
  cg::CrashGuardModule& module = *cg::GlobalModuleHolder::Get();
  // The program's own flags and budget.
  const cg::InstallResult result = module.Install(qel::root::to_wide(std::string(argv[1])), 0x3EF, 3);
  print("install: %u\n", result);
  print("full dump fraction: %d\n", module.Handler().FullDumpFraction());
  print("dump first chance: %s\n", module.Handler().DumpFirstChance() ? "true" : "false");
  print("manual dump: %u\n", module.WriteDumpInProcess(nullptr, L"manual.mdmp", nullptr, 0, true));
  print("uninstall: %s\n", module.Uninstall() ? "true" : "false");
  return 0;
}
