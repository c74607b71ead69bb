// Private to the platform layer: the process-wide handle table. Every HANDLE the layer hands
// out is an index into it (multiples of 4, as on Windows), never a pointer, so a stale or
// forged handle is detected (6) instead of dereferenced.
#pragma once

#include <memory>

#include "platform/windef.h"

namespace qel::platform::detail {

class kernel_object {
 public:
  virtual ~kernel_object() = default;
};

void SetLastErrorInvalidHandle();

HANDLE insert_handle(std::shared_ptr<kernel_object> object);
std::shared_ptr<kernel_object> lookup_handle(HANDLE handle);
// Removes the entry; false when the handle was not open.
bool remove_handle(HANDLE handle);

// The object behind the handle when it is of type T; otherwise null with last error 6.
template <typename T>
std::shared_ptr<T> lookup_as(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(lookup_handle(handle));
  if (!object) SetLastErrorInvalidHandle();
  return object;
}

}  // namespace qel::platform::detail
