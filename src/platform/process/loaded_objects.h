// Private to the platform layer: the dynamic loader's objects as modules.
#pragma once

struct link_map;

namespace qel::platform::detail {

// The loaded object whose mapping holds `address` (its link map, which is also its module
// handle); nullptr when no object's does.
link_map* object_containing(const void* address);

}  // namespace qel::platform::detail
