// A product module loaded into the test process: it has its own copy of the framework, kept
// private (linked with --exclude-libs), and reaches the process storage the way every module does.
#include <typeinfo>

#include "storage/process_storage.h"

extern "C" [[gnu::visibility("default")]] void* test_module_storage_block() {
  return &qel::process_storage::get_storage_block();
}

extern "C" [[gnu::visibility("default")]] void test_module_set(const char* name, unsigned value) {
  qel::process_storage::set<unsigned>(name, value);
}

// -1 when the name holds another type.
extern "C" [[gnu::visibility("default")]] long long test_module_get(const char* name) {
  try {
    return qel::process_storage::get<unsigned>(name);
  } catch (const std::bad_cast&) {
    return -1;
  }
}
