// The error of the settings service: a Windows error number and an optional wide message.
#pragma once

#include "root/exceptions.h"

namespace qel::exceptions {

// Codes in use: 4317 invalid path, 87 bad argument or store, 13 unknown store type or
// location, 10 an operation the integration mode does not allow, 122 a buffer too small.
// Built from a code, a code and a wide message, or a message alone (code -1).
QEL_EXCEPTION_KIND(property_error, error);

}  // namespace qel::exceptions
