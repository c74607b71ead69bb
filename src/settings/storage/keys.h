// Keys of the settings tables: wide names compared without regard to the case of A to Z and
// hashed so that names equal under that comparison share a hash. Every table of names hashes them
// here, so the hash and the comparison cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::settings {

// FNV-1a 64 over the UTF-16 code units of the text, a-z upper-cased, one step per whole unit,
// up to the first NUL: names compare as the C runtime compares them, ending at a terminator both
// share, so what follows one must not count (hashing it made equal names hash apart). The empty
// text hashes to the offset basis.
std::uint64_t ci_hash(std::wstring_view text) noexcept;
// Equal ignoring the case of A to Z (and only of those), as the C runtime's "C" locale compares:
// texts of one length that agree up to a NUL they share are equal. The one case-insensitive
// equality of settings names (stores, sections, keys, paths, file names).
bool equal_no_case(std::wstring_view left, std::wstring_view right);

// Hash and equality for unordered containers keyed by wide text.
struct CiHash {
  using is_transparent = void;
  std::size_t operator()(std::wstring_view text) const noexcept { return static_cast<std::size_t>(ci_hash(text)); }
};
struct CiEqual {
  using is_transparent = void;
  // Texts that are the same, unit for unit, need no folding.
  bool operator()(std::wstring_view left, std::wstring_view right) const {
    return left == right || equal_no_case(left, right);
  }
};

}  // namespace qel::settings
