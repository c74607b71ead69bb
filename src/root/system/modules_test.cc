/*
 * Checks the look-up of a module by address for an address in the executable, for null and for one
 * outside any module.
 */
#include "root/modules.h"

#include <gtest/gtest.h>

#include "platform/libloaderapi.h"

namespace qel::root {
namespace {

// Only its address matters: static data lies in the executable's image, which a local on the stack
// would not.
const int g_in_this_executable = 0;

TEST(ModuleFromAddress, NamesTheModuleThatHoldsTheAddress) {
  const platform::HMODULE executable = platform::GetModuleHandleW(nullptr);
  struct row {
    const char* name;
    const void* address;
    platform::HMODULE expected;
  };
  const row rows[] = {
      {"data of the executable", &g_in_this_executable, executable},
      {"null: the calling code", nullptr, executable},
      {"no module there", reinterpret_cast<const void*>(0x10), nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(get_module_handle_from_address(r.address), r.expected);
  }
}

}  // namespace
}  // namespace qel::root
