// `bugreport_dump_writer_probe <folder> <file name>`: writes a dump of itself with the crash
// guard's in-process writer into the folder, as the product's crash handling does. With the
// dump file created and open (all access, sharing reading only) and nothing written yet, it
// prints "held" and waits until a byte arrives on its standard input (or the input closes);
// then the dump is written and closed, and it prints "written: <result>" (0 on success).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crashguard/crash_guard_module.h"
#include "platform/testing/fault_injection.h"
#include "root/text.h"

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace cg = qel::crashguard;
  cg::CrashGuardModule& module = *cg::GlobalModuleHolder::Get();
  module.SetFullDumpFraction(0);
  module.SetDumpDirectory(qel::root::to_wide(std::string(argv[1])));  // no resident watcher to tell
  // The writer calls the dump library once its file is open.
  qel::platform::testing::inject_action("MiniDumpWriteDump", [] {
    say("held");
    char byte = 0;
    while (::read(0, &byte, 1) < 0) {
    }
  });
  const std::wstring name = qel::root::to_wide(std::string(argv[2]));
  const cg::DumpResult result = module.WriteDumpInProcess(nullptr, name.c_str(), nullptr, 0, true);
  std::printf("written: %u\n", static_cast<unsigned>(result));
  std::fflush(stdout);
  return 0;
}
