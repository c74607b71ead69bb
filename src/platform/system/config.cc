#include "platform/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qel::platform::config {
namespace {

void make_dirs(const std::string& path) {
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

}  // namespace

std::mutex& environment_lock() {
  static auto* lock = new std::mutex;  // never destroyed: exit handlers may still read settings
  return *lock;
}

std::optional<std::string> setting(const char* name) {
  std::lock_guard guard(environment_lock());
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string root() {
  std::string value = setting("QEL_ROOT").value_or("");
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  return value == "/" ? std::string() : value;
}

std::string under_root(std::string_view absolute_path) {
  return root() + std::string(absolute_path);
}

std::string runtime_dir() {
  std::string dir;
  if (!root().empty() || ::geteuid() == 0) {
    dir = under_root("/run/qel");
  } else {
    dir = setting("XDG_RUNTIME_DIR").value_or("/tmp") + "/qel";
  }
  make_dirs(dir);
  return dir;
}

}  // namespace qel::platform::config
