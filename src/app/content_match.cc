#include "app/content_match.h"

#include <string.h>

#include <algorithm>

#include "log/log_client.h"
#include "platform/fileapi.h"
#include "root/exceptions.h"
#include "root/file_mapping.h"
#include "root/files.h"

namespace qel::bugreport {
namespace {
namespace p = qel::platform;

constexpr std::uint64_t kGranule = 65'536;
constexpr std::uint64_t kSmallWindow = 4'194'304;
constexpr std::uint64_t kLargeWindow = 8'388'608;

#define QEL_SITE QEL_LOG_SITE("bug_report", "F7D9C01B")

// The C library's memmem (two-way search with vector compares) runs several times faster than
// a Boyer-Moore-Horspool table on dump-sized views.
bool view_contains(const char* begin, const char* end, std::string_view needle) {
  return ::memmem(begin, static_cast<std::size_t>(end - begin), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::uint64_t ContentSearchWindow(std::uint64_t length) {
  const std::uint64_t overlap = (length - 1 + kGranule - 1) / kGranule * kGranule;
  return 2 * overlap < kSmallWindow ? kSmallWindow : kLargeWindow;
}

bool ContentContains(const std::wstring& path, std::string_view needle) {
  if (needle.empty()) return true;
  const std::uint64_t window = ContentSearchWindow(needle.size());
  // A match could then span more than two views.
  if (needle.size() > window) {
    log::ErrorStream(QEL_SITE) << "Content filter of " << needle.size()
                                     << " bytes is longer than the search view; the content is not searched";
    throw exceptions::error(87, "Content filter of {} bytes is longer than the search view of {} bytes", needle.size(),
                            window);
  }
  // A link or FIFO in place of the dump is refused rather than followed or waited on.
  files::handle_holder file = files::open_plain_file(
      path, p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, p::FILE_ATTRIBUTE_NORMAL);
  if (!file.valid()) exceptions::throw_last_error("Unable to open file '{}'!", path);
  files::FileMapping mapping;
  mapping.create(file.get());
  const std::uint64_t size = static_cast<std::uint64_t>(mapping.file_size());
  // Views start at multiples of the window rather than overlapping by the needle: a view that
  // starts on a 2 MiB boundary of the file is mapped with large pages and searched several times
  // faster. A match across the boundary of two views lies within `margin` bytes on either side of
  // it; those bytes are searched as one seam.
  const std::size_t margin = needle.size() - 1;
  std::string seam;
  for (std::uint64_t offset = 0; offset < size; offset += window) {
    // A view that cannot be mapped throws: the content is unknown, not free of the needle.
    const std::size_t mapped =
        mapping.map_view(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(std::min(window, size - offset)));
    const char* begin = reinterpret_cast<const char*>(mapping.view().data_at(0, mapped));
    if (!seam.empty()) {
      seam.append(begin, std::min(margin, mapped));
      if (view_contains(seam.data(), seam.data() + seam.size(), needle)) return true;
    }
    if (view_contains(begin, begin + mapped, needle)) return true;
    seam.assign(begin + mapped - std::min(margin, mapped), begin + mapped);
  }
  return false;
}

}  // namespace qel::bugreport
