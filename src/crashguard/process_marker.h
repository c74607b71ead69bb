// The process marker: the environment variable "CrashHandlerInstalled-<pid>" whose value is
// the decimal text of the module that installed the crash guard's hooks. Child processes
// inherit it with the environment.
#pragma once

#include <cstdint>
#include <string>

#include "platform/windef.h"

namespace qel::crashguard::detail {

struct ProcessMarker {
  enum State { Absent, Present, Unreadable } state = Absent;
  std::wstring value;         // when present (empty when it does not fit 32 characters)
  platform::DWORD error = 0;  // when unreadable
};

std::wstring ProcessMarkerName();
// The decimal text of a module's identity.
std::wstring ModuleAddressText(platform::HMODULE module);

ProcessMarker ReadProcessMarker();
void SetProcessMarker(platform::HMODULE module);
void DeleteProcessMarker();

}  // namespace qel::crashguard::detail
