// Private to the platform layer: the calling thread's id as the layer keeps it, read inline by
// the locks that compare it with their owner on every entry.
#pragma once

#include "platform/windef.h"

namespace qel::platform::detail {

// 0 until the thread first asks (and again in a forked child).
extern constinit thread_local DWORD t_thread_id;
// Asks the kernel and keeps the answer.
DWORD ask_thread_id();

inline DWORD current_thread_id() {
  const DWORD id = t_thread_id;
  return id != 0 ? id : ask_thread_id();
}

}  // namespace qel::platform::detail
