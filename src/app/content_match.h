// Whether a file contains a byte string, searched through read-only views of the file that
// overlap so that a match across a view boundary is found in the next view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::bugreport {

struct ContentSearchLayout {
  std::uint64_t window = 0;   // bytes of one view
  std::uint64_t overlap = 0;  // bytes shared by consecutive views: needle length - 1, up to 64 KiB
  std::uint64_t skip = 0;     // bytes of a later view already searched by the one before
};

// The views for a needle of `length` bytes (length > 0).
ContentSearchLayout GetContentSearchLayout(std::uint64_t length);

// True when the file at `path` holds `needle` (an empty needle always matches). A file that
// cannot be opened, a view that cannot be mapped and a needle longer than a view throw
// qel::exceptions::error, so that the caller records an error and keeps the file.
bool FileContainsBytes(const std::wstring& path, std::string_view needle);

}  // namespace qel::bugreport
