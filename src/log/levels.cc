/*
 * Turns level numbers into names, rejects levels out of range and reads a site's module name.
 */
#include "log/levels.h"

#include <cstring>

#include "platform/winerror.h"
#include "root/exceptions.h"

namespace qel::log {
namespace {

// Indexed by level number, so the order must follow the constants in namespace level. No name
// exceeds the 7 columns of the line's level field.
constexpr std::string_view kLevelNames[] = {"debug",   "block",  "info",  "fnction", "notice",
                                            "warning", "thread", "error", "fatal"};

}  // namespace

std::string_view level_name(Level value) {
  if (value < 0 || value >= static_cast<Level>(std::size(kLevelNames))) return {};
  return kLevelNames[value];
}

// The bound is inclusive: 9 passes with the default, but throws when the caller gives 8 as the
// highest.
void check_level(Level value, Level highest) {
  if (value < 0 || value > highest) throw exceptions::error(static_cast<std::int32_t>(platform::ERROR_INVALID_PARAMETER));
}

std::string_view LogSite::module_name() const { return {module, strnlen(module, sizeof module)}; }

}  // namespace qel::log
