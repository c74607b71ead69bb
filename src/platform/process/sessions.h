// Private to the platform layer: where the session queries read systemd-logind's records.
#pragma once

#include <string>

namespace qel::platform::detail {

// The folder of the session records (one file per session id); empty restores
// /run/systemd/sessions. For the tests' injected answers.
void set_login_sessions_folder(const std::string& folder);

}  // namespace qel::platform::detail
