// Owning holders of kernel handles, shared between the objects that wait on them (ended states,
// threads and the tests of the library's waits).
#pragma once

#include <memory>

#include "platform/windef.h"
#include "root/handles.h"

namespace qel::wrappers {

// Owns a kernel handle and closes it when it is not null.
using basic_handle = handles::kernel_handle;

// A holder shared by the objects that wait on the handle; empty or null: no handle.
using basic_shared_handle = std::shared_ptr<basic_handle>;

// A shared owner of a new holder for `handle`, in one allocation.
inline std::shared_ptr<basic_handle> make_shared_handle(platform::HANDLE handle) {
  return std::make_shared<basic_handle>(handle);
}

// Replaces what `holder` owns with a new holder for `handle`; the old one is released.
inline void reset_shared_handle(std::shared_ptr<basic_handle>& holder, platform::HANDLE handle) {
  holder = make_shared_handle(handle);
}

}  // namespace qel::wrappers
