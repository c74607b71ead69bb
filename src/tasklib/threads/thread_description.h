// The thread-description functions of "Kernel32.dll", looked up once at start-up and kept (null
// where the system lacks them; tasks then leave the description alone).
#pragma once

#include "platform/windef.h"
#include "platform/winerror.h"

namespace qel::tasklib::detail {

using set_thread_description_function = platform::HRESULT (*)(platform::HANDLE, platform::LPCWSTR);
using get_thread_description_function = platform::HRESULT (*)(platform::HANDLE, platform::LPWSTR*);

// The start-up look-ups; each looks up once, later calls keep what the first found.
void look_up_set_thread_description();
void look_up_get_thread_description();

set_thread_description_function set_thread_description();
get_thread_description_function get_thread_description();

}  // namespace qel::tasklib::detail

namespace qel::tasklib::detail {
// Names the calling thread for a debugger (the naming exception, swallowed when no debugger
// takes it); threads fall back on it when the description cannot be set.
void set_debugger_thread_name(const char* name);
}  // namespace qel::tasklib::detail
