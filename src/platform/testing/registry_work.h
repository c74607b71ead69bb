// Test-only view of the work the registry store does, to show how a listing grows with the
// number of entries, and that look-ups reuse the statements they prepared, without timing it.
#pragma once

#include <cstdint>

namespace qel::platform::testing {

// The SQLite virtual-machine steps of every registry statement finished so far in this process.
std::uint64_t registry_statement_steps();
// The registry statements prepared so far in this process.
std::uint64_t registry_statements_prepared();

}  // namespace qel::platform::testing
