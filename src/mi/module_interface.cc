/*
 * Defines the accessor's out-of-line members and a report that raises a fatal error without
 * letting it out.
 */
#include "mi/module_interface.h"

#include "mi/module_wrapper.h"

namespace qel::mi {

load_dll_imports_failed::load_dll_imports_failed() : exceptions::error("Could not load dll imports") {}
load_dll_imports_failed::~load_dll_imports_failed() = default;

IModuleInterface::~IModuleInterface() = default;

namespace detail {

void report_module_still_held() noexcept {
  // An exception leaving a noexcept function would terminate the program, so it is caught here.
  try {
    throw exceptions::fatal("Module being destroyed is still held somewhere else");
  } catch (const exceptions::fatal&) {
  }
}

}  // namespace detail
}  // namespace qel::mi
