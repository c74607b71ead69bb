// File-name masks: items separated by ';', each a prefix and a suffix around at most one '*'.
// The log collection's file filter and the deletions after a final outcome
// ("FilesToDeleteOnSubmit") both use them.
#pragma once

#include <string>
#include <vector>

namespace qel::bugreport {

struct WildcardMask {
  std::wstring prefix;
  std::wstring suffix;
  friend bool operator==(const WildcardMask&, const WildcardMask&) = default;
};

// The masks in the order of the text; empty items are dropped, an item without '*' is a prefix.
// An item with a second '*' throws qel::exceptions::error (-1) "Invalid wildcard: <item>. '*'
// can be specified only once.".
std::vector<WildcardMask> ParseWildcards(const std::wstring& list);

// Whether the file name (the path after its last '\' or '/') is at least as long as a mask's
// prefix, begins with the prefix and ends with the suffix, exact case. Prefix and suffix may
// overlap ("a*a" matches "a").
bool MatchesWildcards(const std::vector<WildcardMask>& masks, const std::wstring& path);

}  // namespace qel::bugreport
