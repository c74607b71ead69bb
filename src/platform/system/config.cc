/*
 * Turns environment variables into settings and directory paths. Paths are worked out afresh on
 * each call, and only runtime_dir touches the file system.
 */
#include "platform/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qel::platform::config {
namespace {

// One call when the folder exists already; its parents only when it is missing.
void make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno != ENOENT) return;
  for (std::size_t pos = 1; pos != std::string::npos;) {
    // For /run/qel this makes /run and then /run/qel: once find returns npos, substr yields the
    // whole path and the loop ends.
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

}  // namespace

// Not recursive: a thread that holds it must not call setting or the path functions.
std::mutex& environment_lock() {
  static auto* lock = new std::mutex;  // never destroyed: exit handlers may still read settings
  return *lock;
}

std::optional<std::string> setting(const char* name) {
  std::lock_guard guard(environment_lock());
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied under the lock, since a later setenv may invalidate the pointer.
  return std::string(value);
}

std::string root() {
  std::string value = setting("QEL_ROOT").value_or("");
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  // A bare slash counts as no root; otherwise under_root would give //run/qel.
  return value == "/" ? std::string() : value;
}

std::string under_root(std::string_view absolute_path) {
  return root() + std::string(absolute_path);
}

std::string runtime_dir_path() {
  if (!root().empty() || ::geteuid() == 0) return under_root("/run/qel");
  return setting("XDG_RUNTIME_DIR").value_or("/tmp") + "/qel";
}

std::string machine_lock_dir_path() { return under_root("/run/qel-lock"); }

std::string runtime_dir() {
  std::string dir = runtime_dir_path();
  make_dirs(dir);
  return dir;
}

}  // namespace qel::platform::config
