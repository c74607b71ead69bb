/*
 * Reads the SQLite layer's running totals without resetting them, so a test compares readings from
 * before and after.
 */
#include "platform/testing/registry_work.h"

#include "platform/registry/sqlite.h"

namespace qel::platform::testing {

std::uint64_t registry_statement_steps() { return detail::sqlite::finished_steps(); }
std::uint64_t registry_statements_prepared() { return detail::sqlite::prepared_statements(); }

}  // namespace qel::platform::testing
