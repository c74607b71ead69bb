/*
 * Defines the property_error destructor out of line, in one translation unit.
 */
#include "settings/property_error.h"

namespace qel::exceptions {

property_error::~property_error() = default;

}  // namespace qel::exceptions
