/*
 * Gives case-insensitive names their hash and their equality, folding a to z itself in the hash
 * and leaving the folding in the comparison to nocase.
 */
#include "settings/storage/keys.h"

#include "root/nocase.h"

namespace qel::settings {
namespace {

constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;

std::uint64_t step(std::uint64_t hash, std::uint32_t unit) {
  if (unit >= 'a' && unit <= 'z') unit -= 'a' - 'A';
  return (hash ^ unit) * kPrime;
}

}  // namespace

std::uint64_t ci_hash(std::wstring_view text) noexcept {
  std::uint64_t hash = kOffsetBasis;
  // Without a NUL, find returns npos and substr keeps the whole text.
  for (const wchar_t c : text.substr(0, text.find(L'\0'))) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code > 0xFFFF && code <= 0x10FFFF) {
      // The hash is defined on the UTF-16 form: a surrogate pair is two steps.
      const std::uint32_t rest = code - 0x10000;
      // For U+1F600 rest is 0xF600, which gives the units 0xD83D and 0xDE00, the same two steps a
      // 16-bit wchar_t would feed in.
      hash = step(hash, 0xD800 + (rest >> 10));
      hash = step(hash, 0xDC00 + (rest & 0x3FF));
    } else {
      hash = step(hash, code & 0xFFFF);
    }
  }
  return hash;
}

bool equal_no_case(std::wstring_view left, std::wstring_view right) {
  return left.size() == right.size() && nocase::compare(left, right) == 0;
}

}  // namespace qel::settings
