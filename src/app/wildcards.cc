/*
 * Splits a mask list into prefix and suffix pairs, which the matcher then tries in order against a
 * bare file name until one fits.
 */
#include "app/wildcards.h"

#include "root/exceptions.h"
#include "root/paths.h"

namespace qel::bugreport {

std::vector<WildcardMask> ParseWildcards(const std::wstring& list) {
  std::vector<WildcardMask> masks;
  std::size_t start = 0;
  // With `<=`, the text after a trailing ';' is still read, as an empty item; the last item sets
  // `start` to size + 1, which ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring item = list.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t star = item.find(L'*');
    if (star == std::wstring::npos) {
      // Every name ends with an empty suffix, so "log" and "log*" give equal masks.
      masks.push_back({item, L""});
      continue;
    }
    if (item.find(L'*', star + 1) != std::wstring::npos)
      throw exceptions::error(L"Invalid wildcard: {}. '*' can be specified only once.", item);
    masks.push_back({item.substr(0, star), item.substr(star + 1)});
  }
  return masks;
}

bool MatchesWildcards(const std::vector<WildcardMask>& masks, const std::wstring& path) {
  const std::wstring name = files::get_file_name(path);
  for (const auto& mask : masks) {
    if (name.size() < mask.prefix.size()) continue;
    if (name.starts_with(mask.prefix) && name.ends_with(mask.suffix)) return true;
  }
  return false;
}

}  // namespace qel::bugreport
