#include "platform/system/pe_resources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox.h"

namespace qel::platform::detail {
namespace {

// The file reader keeps two blocks of the file between calls: every read, in any order, near and
// across the block edges and the end of the file or of the window, gives exactly the file's bytes
// (or false when they are not all there), as the bytes themselves say.
TEST(PeResourceFileReader, ReadsThroughItsBlockGiveTheFilesBytes) {
  std::string content(3 * 4096 + 100, '\0');
  std::uint32_t state = 12345;
  for (char& c : content) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::string path = qel::test::write_file(qel::test::sandbox_path("blocks.bin"), content);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct window {
    std::uint64_t base, limit;
  };
  const std::uint64_t size = content.size();
  const std::vector<std::uint64_t> offsets = {0,           1,        4095,     4096, 4097,     8190, 8191,
                                              8192,        size - 9, size - 1, size, size + 5, 100,  4000,
                                              size - 4096, 2,        12000,    4094, 0};
  const std::vector<std::size_t> sizes = {0, 1, 2, 8, 100, 4095, 4096, 4097, 9000};
  for (const window w : {window{0, UINT64_MAX}, window{100, 5000}, window{4096, size - 4096}, window{0, size + 50}}) {
    const image_reader read = file_reader(fd, w.base, w.limit);
    for (std::size_t length : sizes) {
      for (std::uint64_t offset : offsets) {
        SCOPED_TRACE("window " + std::to_string(w.base) + "+" + std::to_string(w.limit) + ", " +
                     std::to_string(length) + " bytes at " + std::to_string(offset));
        const bool in_window = offset <= w.limit && length <= w.limit - offset;
        const bool in_file = w.base + offset + length <= size || length == 0;
        std::string got(length, '\x55');
        ASSERT_EQ(read(offset, got.data(), length), in_window && in_file);
        if (in_window && in_file && length > 0) {
          EXPECT_EQ(got, content.substr(w.base + offset, length));
        }
      }
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace qel::platform::detail
