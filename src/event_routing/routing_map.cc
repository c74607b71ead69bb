/*
 * Holds the parts of the routing map that do not depend on its template arguments: splitting paths
 * and logging failed unregistrations.
 */
#include "event_routing/routing_map.h"

#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/strings.h"

namespace qel::event_routing::impl::detail {

std::pair<std::vector<std::string>, bool> parse_registration_path(const std::string& path) {
  std::vector<std::string> parts = string::split(path, ".", true);
  const bool wildcard = !parts.empty() && parts.back() == "*";
  if (wildcard) parts.pop_back();
  const std::size_t star = path.find('*');
  // Looks at the first '*', which must be the path's last character: "a.*.*" has it at index 2 of
  // 5 and is refused, as is "a.b*", whose last part is not "*" alone.
  if (star != std::string::npos && (!wildcard || star + 1 != path.size())) {
    throw exceptions::error("Wildcards are not supported except '*' as a last subnode.");
  }
  return {std::move(parts), wildcard};
}

std::vector<std::string> split_dispatched_path(const std::string& path) { return string::split(path, ".", true); }

void log_unregister_failure(const std::exception& exception, const char* function) noexcept {
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing.
  const log::Level level = dynamic_cast<const exceptions::fatal*>(&exception) ? log::level::fatal : log::level::error;
  log::LogException(level, QEL_LOG_SITE("event_rout", "E5A1C7D2"), exception, function);
}

}  // namespace qel::event_routing::impl::detail
