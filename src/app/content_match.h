// The content filter's search: whether a file contains a byte string, searched through
// read-only views of the file, with the bytes around each boundary of two views searched as a
// seam so that a match across it is found. Dumps and log collections share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::bugreport {

// The bytes of one view for a needle of `length` bytes (length > 0): 4 MiB, or 8 MiB once the
// needle less one byte, rounded up to 64 KiB, reaches half of a 4 MiB view.
std::uint64_t ContentSearchWindow(std::uint64_t length);

// True when the file at `path` holds `needle` (an empty needle always matches). A file that
// cannot be opened (a link or FIFO is refused), a view that cannot be mapped and a needle longer
// than a view (logged) throw qel::exceptions::error: the content is unknown, not free of the
// needle.
bool ContentContains(const std::wstring& path, std::string_view needle);

}  // namespace qel::bugreport
