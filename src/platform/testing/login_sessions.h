// Test-only control of where the layer reads the login sessions' states (systemd-logind's
// records, one file per session id holding a "STATE=" line).
#pragma once

#include <string>

namespace qel::platform::testing {

// From now on, for the whole process; empty restores /run/systemd/sessions.
void set_login_sessions_folder(const std::string& folder);

// Points the layer at the folder while it lives, then back at the system's records.
class login_sessions_scope {
 public:
  explicit login_sessions_scope(const std::string& folder) { set_login_sessions_folder(folder); }
  login_sessions_scope(const login_sessions_scope&) = delete;
  login_sessions_scope& operator=(const login_sessions_scope&) = delete;
  ~login_sessions_scope() { set_login_sessions_folder({}); }
};

}  // namespace qel::platform::testing
