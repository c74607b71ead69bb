// Prints which registry the task library uses: "exported" when the module given as argument (a
// "tasks.dll") was loaded first and its registry is the one every user gets, else "local".
#include <dlfcn.h>

#include <cstdio>

#include "tasklib/cancellation/this_task.h"

int main(int argc, char** argv) {
  using get_registry = qel::tasklib::this_task_cancellation_ifc* (*)();
  get_registry exported = nullptr;
  if (argc > 1) {
    void* module = ::dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) return std::printf("cannot load %s: %s\n", argv[1], ::dlerror()), 2;
    exported = reinterpret_cast<get_registry>(::dlsym(module, "get_this_taskcancellation"));
  }
  auto* registry = qel::tasklib::get_this_task_cancellation();
  std::printf("%s\n", exported != nullptr && registry == exported() ? "exported" : "local");
  return 0;
}
