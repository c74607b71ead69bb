/*
 * Splits a ';' list into prefix and suffix pairs and tests file names against them. Matching
 * succeeds at the first pattern that fits, so an empty list matches nothing, while a lone "*"
 * matches every name.
 */
#include "app/delete_patterns.h"

#include "root/exceptions.h"
#include "root/text.h"

namespace qel::bugreport {

std::vector<DeletePattern> ParseDeletePatterns(const std::wstring& text) {
  std::vector<DeletePattern> patterns;
  std::size_t start = 0;
  // With <=, a text ending in ';' yields one last empty item, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring item = text.substr(start, end - start);
    start = end + 1;
    // An empty item would be an empty prefix and match every file.
    if (item.empty()) continue;
    const std::size_t star = item.find(L'*');
    if (star == std::wstring::npos) {
      patterns.push_back({item, L""});
      continue;
    }
    if (item.find(L'*', star + 1) != std::wstring::npos)
      throw exceptions::error("Invalid wildcard: {}. '*' can be specified only once.", root::to_narrow(item));
    patterns.push_back({item.substr(0, star), item.substr(star + 1)});
  }
  return patterns;
}

bool MatchesAnyPattern(const std::vector<DeletePattern>& patterns, const std::wstring& name) {
  for (const DeletePattern& pattern : patterns) {
    // Stops overlap: "ab*bc" needs four characters, so "abc" fails. It also keeps the suffix
    // offset below from wrapping.
    if (name.size() < pattern.prefix.size() + pattern.suffix.size()) continue;
    if (name.compare(0, pattern.prefix.size(), pattern.prefix) != 0) continue;
    if (name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0) continue;
    return true;
  }
  return false;
}

}  // namespace qel::bugreport
