// Patterns of file names deleted after a final outcome ("FilesToDeleteOnSubmit"): items
// separated by ';', each a name prefix and suffix around at most one '*'.
#pragma once

#include <string>
#include <vector>

namespace qel::bugreport {

struct DeletePattern {
  std::wstring prefix;
  std::wstring suffix;
};

// An item without '*' is a prefix; empty items are skipped. A second '*' in an item throws
// qel::exceptions::error "Invalid wildcard: <item>. '*' can be specified only once.".
std::vector<DeletePattern> ParseDeletePatterns(const std::wstring& text);

// Whether `name` (a file name without folder) starts with a pattern's prefix and ends with its
// suffix, exact case, the two not overlapping.
bool MatchesAnyPattern(const std::vector<DeletePattern>& patterns, const std::wstring& name);

}  // namespace qel::bugreport
