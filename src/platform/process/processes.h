// Private to the platform layer: the object behind a handle of OpenProcess.
#pragma once

#include <memory>
#include <optional>

#include "platform/detail/handles.h"

namespace qel::platform::detail {

struct opened_process : kernel_object {
  opened_process(DWORD id, DWORD rights) : pid(id), access(rights) {}
  DWORD pid;
  DWORD access;
};

// The pid behind a process handle (GetCurrentProcess() included) when the handle has one of
// the rights in `any_of`; nothing with last error 6 (not a process) or 5 (missing right).
std::optional<DWORD> process_id_of(HANDLE process, DWORD any_of);

}  // namespace qel::platform::detail
