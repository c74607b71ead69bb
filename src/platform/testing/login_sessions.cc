/*
 * Hands the folder to the session layer's own setter, which is process-wide.
 */
#include "platform/testing/login_sessions.h"

#include "platform/process/sessions.h"

namespace qel::platform::testing {

void set_login_sessions_folder(const std::string& folder) { detail::set_login_sessions_folder(folder); }

}  // namespace qel::platform::testing
