// Sets (or unsets) environment variables for the rest of a scope and restores them afterwards,
// so that QEL_ settings given to one test case do not leak into the next.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

class env_scope {
 public:
  env_scope() = default;
  env_scope(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  env_scope(const env_scope&) = delete;
  env_scope& operator=(const env_scope&) = delete;
  ~env_scope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // nullopt unsets the variable.
  env_scope& set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

  // Appends `suffix` to the variable's value (to nothing when it is unset).
  env_scope& append(const std::string& name, const std::string& suffix) {
    const char* old = ::getenv(name.c_str());
    return set(name, std::string(old ? old : "") + suffix);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qel::test
