/*
 * Checks the archiver from two sides: byte by byte against the block layout, and by unpacking its
 * output with GNU tar and Python and comparing the resulting files. Archives are built in memory
 * through a string stream and go to the sandbox only when a reader needs a real file. Tests of
 * failing entries call add_file directly, because they need sizes, times or streams that do not
 * match the data. Two of them then go on with the same archiver, which shows what state a failed
 * entry leaves behind.
 */
#include "app/packer/tar_archiver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "app/packer/testing/test_archives.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::packers {
namespace {

using bugreport::testing::expect_same_files;
using bugreport::testing::extract_with_gnu_tar;
using bugreport::testing::extract_with_python;
using bugreport::testing::list_with_gnu_tar;
using bugreport::testing::pattern;

struct Entry {
  std::wstring name;
  std::string data;
};

// Each size comes from the data itself, so input never runs short here; a test that needs a
// mismatch has to call add_file on its own. The default time is 2023-11-14 22:13:20 UTC, which the
// listing test relies on.
std::string archive_of(const std::vector<Entry>& entries, std::int64_t mtime = 1700000000) {
  std::ostringstream out;
  bugreport::Tar tar(&out);
  for (const Entry& e : entries) {
    std::istringstream in(e.data);
    tar.add_file(in, {e.name, e.data.size(), mtime});
  }
  tar.finish();
  return out.str();
}

// The files a correct reader must produce for `entries`.
std::map<std::string, std::string> expected_tree(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> files;
  // Keys are the UTF-8 names that go into the archive. Of two entries with the same name the later
  // one wins, as when a reader unpacks over an earlier file.
  for (const Entry& e : entries) files[root::to_narrow(e.name)] = e.data;
  return files;
}

TEST(TarArchiver, EmptyArchiveIsOneZeroBlock) { EXPECT_EQ(archive_of({}), std::string(512, '\0')); }

TEST(TarArchiver, EntrySizesGiveWholeBlocks) {
  // The total is one header block, the data rounded up to whole blocks, and one end block. 513
  // bytes need two data blocks: 512 + 1024 + 512 = 2048. 70000 bytes need 137 blocks, or 70144
  // bytes, and take several 4096-byte copy steps. Sizes 0 and 512 are the edges where no padding
  // may be written.
  const struct {
    std::size_t size;
    std::size_t archive_size;
  } cases[] = {{0, 1024}, {1, 1536}, {511, 1536}, {512, 1536}, {513, 2048}, {70000, 512 + 70144 + 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = pattern(c.size);
    const std::string archive = archive_of({{L"f.bin", data}});
    ASSERT_EQ(archive.size(), c.archive_size);
    EXPECT_EQ(archive.substr(512, c.size), data);
    // The search starts right after the data, so leftover input bytes in the padding and a
    // non-zero end block would both be found.
    EXPECT_EQ(archive.find_first_not_of('\0', 512 + c.size), std::string::npos) << "padding and end are zeros";
  }
}

TEST(TarArchiver, HeaderFieldsAreTheV7Layout) {
  const std::string archive = archive_of({{L"log\\setup.log", pattern(513)}}, 1700000000);
  const std::string header = archive.substr(0, 512);
  // The explicit length 14 keeps the terminating zero in the comparison; a plain literal would
  // stop before it.
  EXPECT_EQ(header.substr(0, 14), std::string("log\\setup.log\0", 14));
  EXPECT_EQ(header.substr(100, 8), std::string("000644 \0", 8));
  EXPECT_EQ(header.substr(108, 16), std::string(16, '\0')) << "uid and gid";
  // Eleven octal digits and a zero byte: 513 is 512 + 1, hence 1001.
  EXPECT_EQ(header.substr(124, 12), std::string("00000001001\0", 12));
  EXPECT_EQ(header.substr(136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(header[156], '0');
  EXPECT_EQ(header.substr(157), std::string(355, '\0'));
  unsigned sum = 0;
  // The sum is taken with the checksum field read as eight spaces, since its value is not known
  // while summing. Bytes are added as unsigned, so that UTF-8 bytes above 127 would not subtract
  // where char is signed.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  char expected[8];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  EXPECT_EQ(header.substr(148, 8), std::string(expected, 7) + '\0');
}

TEST(TarArchiver, LongNamesGetALongLinkEntry) {
  const std::wstring name99(99, L'a');
  const std::wstring name100 = L"d\\" + std::wstring(98, L'b');
  const std::wstring name_utf8 = std::wstring(60, L'\u00e9') + L".txt";  // 124 UTF-8 bytes
  {
    SCOPED_TRACE("99 bytes fit the header");
    EXPECT_EQ(archive_of({{name99, "x"}}).size(), 512u * 3);
  }
  {
    SCOPED_TRACE("100 bytes");
    const std::string archive = archive_of({{name100, "x"}});
    // Five blocks: the long-name header, the name, the real header, the data and the end.
    ASSERT_EQ(archive.size(), 512u * 5);
    EXPECT_EQ(archive.substr(0, 14), std::string("././@LongLink\0", 14));
    // 144 octal is 100: the long-name entry's size counts the name's bytes without a terminating
    // zero.
    EXPECT_EQ(archive.substr(124, 12), std::string("00000000144\0", 12));
    EXPECT_EQ(archive.substr(136, 12), std::string("00000000000\0", 12)) << "mtime 0";
    EXPECT_EQ(archive[156], 'L');
    EXPECT_EQ(archive.substr(512, 512), root::to_narrow(name100) + std::string(412, '\0'));
    // The real header still carries the first 99 bytes of the name, and its 100th byte stays zero.
    EXPECT_EQ(archive.substr(1024, 100), root::to_narrow(name100).substr(0, 99) + '\0');
    EXPECT_EQ(archive[1024 + 156], '0');
  }
  const std::vector<Entry> entries = {{name99, "ninety-nine"}, {name100, "one hundred"}, {name_utf8, pattern(700)}};
  const std::string path = test::write_file(test::sandbox_path("long.tar"), archive_of(entries));
  EXPECT_EQ(extract_with_gnu_tar(path, test::sandbox_path("gnu")), expected_tree(entries));
  EXPECT_EQ(extract_with_python(path, test::sandbox_path("py")), expected_tree(entries));
}

TEST(TarArchiver, ReadersExtractTheExactFiles) {
  const std::vector<Entry> entries = {
      {L"empty.txt", ""},
      {L"log\\setup.log", "line 1\r\nline 2\r\n"},
      {L"block.bin", pattern(512)},
      {L"block1.bin", pattern(513, 2)},
      {L"big.bin", pattern(300000, 3)},
      {L"d\u00fcmp\\caf\u00e9.dmp", pattern(5000, 4)},
  };
  const std::string path = test::write_file(test::sandbox_path("all.tar"), archive_of(entries));
  int status = -1;
  const std::string listing = list_with_gnu_tar(path, &status);
  EXPECT_EQ(status, 0) << listing;
  // These columns come from mode 0644 and from the uid and gid fields, which the archiver leaves
  // zero.
  EXPECT_NE(listing.find("-rw-r--r-- 0/0"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 513 2023-11-14 22:13 block1.bin\n"), std::string::npos) << listing;
  // GNU tar prints a backslash in a name as two; the archive itself holds just one.
  EXPECT_NE(listing.find(" 16 2023-11-14 22:13 log\\\\setup.log\n"), std::string::npos) << listing;
  expect_same_files(extract_with_gnu_tar(path, test::sandbox_path("gnu")), expected_tree(entries));
  expect_same_files(extract_with_python(path, test::sandbox_path("py")), expected_tree(entries));
}

// A stream whose reads fail (the stream goes bad) after `good` bytes, a whole number of the
// archiver's reads (a read that throws loses what it had gathered).
class failing_buf : public std::streambuf {
 public:
  explicit failing_buf(std::string good) : good_(std::move(good)) {
    setg(good_.data(), good_.data(), good_.data() + good_.size());
  }

 protected:
  // Called once the bytes handed to setg are used up. istream::read catches the exception and sets
  // badbit, which is how the archiver tells a failed read from an early end.
  int_type underflow() override { throw std::runtime_error("device gone"); }

 private:
  std::string good_;
};

TEST(TarArchiver, ShortOrFailingInputIsZeroFilledAndReported) {
  const std::string data = pattern(2 * tar_archiver::copy_piece);
  // Both inputs deliver 8192 of the 10000 declared bytes, so 1808 zeros complete the data and 240
  // more fill the last block. Code -1 here means the code is not compared: a failed read reports
  // the system's last error, which the test does not control.
  const struct {
    const char* what;
    bool fail;
    std::int32_t code;
  } cases[] = {{"input ends early", false, 38}, {"input fails", true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    bugreport::Tar tar(&out);
    failing_buf failing(data);
    std::istringstream shorter(data);
    std::istream failing_in(&failing);
    std::istream& in = c.fail ? failing_in : static_cast<std::istream&>(shorter);
    try {
      tar.add_file(in, {L"shrunk.log", 10000, 0});
      FAIL() << "no exception";
    } catch (const exceptions::error& e) {
      if (c.code != -1) {
        EXPECT_EQ(e.code(), c.code);
      }
    }
    // The error is thrown only after the entry is filled up to a block boundary, so the next
    // header lands where readers look for it.
    std::istringstream next("after");
    tar.add_file(next, {L"next.log", 5, 0});
    tar.finish();
    const std::string path = test::write_file(test::sandbox_path("short.tar"), out.str());
    const std::map<std::string, std::string> expected = {{"shrunk.log", data + std::string(10000 - data.size(), '\0')},
                                                         {"next.log", "after"}};
    const std::string tag = c.fail ? "f" : "s";
    expect_same_files(extract_with_gnu_tar(path, test::sandbox_path("gnu-" + tag)), expected);
    expect_same_files(extract_with_python(path, test::sandbox_path("py-" + tag)), expected);
  }
}

// An entry that fails at its header leaves nothing behind, not even the long-name entry that
// would otherwise lend its name to the next file.
TEST(TarArchiver, AnEntryWhoseHeaderFailsLeavesNoTrace) {
  const std::wstring long_name = L"d\\" + std::wstring(120, L'x');
  // The first and last cases use 2^33, one more than 11 octal digits can hold. The time -1 becomes
  // 2^64 - 1 when converted to unsigned and overflows the same way. The name has 122 bytes, so a
  // long-name entry would be due if the header could be built.
  const struct {
    const char* what;
    std::uint64_t size;
    std::int64_t mtime;
  } cases[] = {{"8 GiB", std::uint64_t{8} << 30, 0}, {"time before 1970", 1, -1}, {"time after 6325", 1, 1LL << 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    bugreport::Tar tar(&out);
    std::istringstream skipped("x");
    EXPECT_THROW(tar.add_file(skipped, {long_name, c.size, c.mtime}), exceptions::error);
    EXPECT_TRUE(out.str().empty());
    std::istringstream next("next");
    tar.add_file(next, {L"next.log", 4, 0});
    tar.finish();
    const std::string path = test::write_file(test::sandbox_path("skipped.tar"), out.str());
    const std::map<std::string, std::string> expected = {{"next.log", "next"}};
    expect_same_files(extract_with_gnu_tar(path, test::sandbox_path("gnu")), expected);
    expect_same_files(extract_with_python(path, test::sandbox_path("py")), expected);
    // The rounds share these folders and expect the same tree, so a next.log left from one round
    // could hide a failed extraction in the next.
    std::filesystem::remove_all(test::sandbox_path("gnu"));
    std::filesystem::remove_all(test::sandbox_path("py"));
  }
  EXPECT_TRUE(tar_archiver::fits_header(077777777777));
  EXPECT_FALSE(tar_archiver::fits_header(std::uint64_t{8} << 30));
}

TEST(TarArchiver, Failures) {
  std::istringstream in("x");
  {
    SCOPED_TRACE("no output stream");
    bugreport::Tar tar(nullptr);
    try {
      tar.add_file(in, {L"a", 1, 0});
      FAIL();
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), "output stream not set");
      EXPECT_EQ(e.code(), -1);
    }
    // Unlike add_file, finish() returns early when there is no stream.
    EXPECT_NO_THROW(tar.finish()) << "finish without a stream writes nothing";
  }
  {
    SCOPED_TRACE("8 GiB needs 12 octal digits");
    std::ostringstream out;
    bugreport::Tar tar(&out);
    try {
      tar.add_file(in, {L"a", std::uint64_t{8} << 30, 0});
      FAIL();
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), "File size overflows tar buffer");
    }
    EXPECT_TRUE(out.str().empty()) << "nothing of the entry was written";
  }
  {
    SCOPED_TRACE("bad output stream");
    std::ostringstream out;
    // Writes to a stream that is already bad do nothing, so the error comes from the check after
    // the write. Both add_file and finish() must report it, with code 232.
    out.setstate(std::ios::badbit);
    bugreport::Tar tar(&out);
    for (int step = 0; step < 2; ++step) {
      try {
        if (step == 0)
          tar.add_file(in, {L"a", 1, 0});
        else
          tar.finish();
        FAIL();
      } catch (const exceptions::error& e) {
        EXPECT_STREQ(e.what(), "Output stream was already closed");
        EXPECT_EQ(e.code(), 232);
      }
    }
  }
}

}  // namespace
}  // namespace qel::packers
