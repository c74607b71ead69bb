// Whether a file contains a byte string, searched through read-only views of the file, with the
// bytes around each boundary of two views searched as a seam so that a match across it is found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::bugreport {

struct ContentSearchLayout {
  std::uint64_t window = 0;  // bytes of one view
  // Needle length - 1 rounded up to 64 KiB: what views overlapping at the granularity of a view's
  // start would share; it sizes the window. The search itself uses seams (below).
  std::uint64_t overlap = 0;
  std::uint64_t skip = 0;  // the part of such an overlap that a match could not reach
};

// The views for a needle of `length` bytes (length > 0): the window grows to 8 MiB when a needle
// would overlap half a 4 MiB view.
ContentSearchLayout GetContentSearchLayout(std::uint64_t length);

// True when the file at `path` holds `needle` (an empty needle always matches). A file that
// cannot be opened, a view that cannot be mapped and a needle longer than a view (logged) throw
// qel::exceptions::error, so that the caller records an error and keeps the file.
bool FileContainsBytes(const std::wstring& path, std::string_view needle);

}  // namespace qel::bugreport
