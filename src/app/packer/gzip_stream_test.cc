/*
 * Tests the compressing upload stream alone and through SendFileUsingGZip. Inputs of many sizes
 * are compressed, drained with varying request sizes and compared after unpacking. Failures are
 * brought in on both sides, by limiting the writes into the memory file and by sources that cannot
 * be read, and must come out as exceptions and never as a normal end. The upload tests run inside
 * the sandbox folder and check the member name, the debug copy and errors on the way.
 */
#include "app/packer/gzip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "app/globals.h"
#include "app/packer/packer.h"
#include "app/packer/testing/test_archives.h"
#include "random_bytes.h"
#include "root/exceptions.h"
#include "sandbox.h"

namespace qel::bugreport::Packer {
namespace {

namespace t = qel::bugreport::testing;

std::shared_ptr<ReadStreamAdaptor> source_of(const std::string& bytes) {
  return std::make_shared<ReadStreamAdaptor>(std::make_unique<std::istringstream>(bytes), nullptr);
}

// Everything the stream hands out, read with random request sizes.
std::string drain(GZipInStream& stream, unsigned seed = 1) {
  std::mt19937 random(seed);
  // Starts at 1 because a request for 0 bytes returns 0, which the loop below would take for the
  // end.
  std::uniform_int_distribution<std::uint64_t> sizes(1, 40000);
  std::string out, buffer(40000, '\0');
  while (const std::uint64_t n = stream.Read(reinterpret_cast<std::uint8_t*>(buffer.data()), sizes(random))) {
    out.append(buffer.data(), n);
  }
  return out;
}

// The seed changes only the request sizes, so the result must not depend on it.
std::string compress(const std::string& input, const std::string& name, unsigned seed = 1) {
  GZipInStream stream(source_of(input), name, nullptr);
  return drain(stream, seed);
}

using qel::test::random_bytes;

std::string log_like_text(std::size_t size) {
  static const char* const levels[] = {"debug", "info", "warning", "error"};
  std::string text;
  // A fixed seed gives the same text on each call; the last line may be cut to reach the exact
  // size.
  std::mt19937 random(7);
  for (unsigned line = 0; text.size() < size; ++line) {
    text += "[2026-12-17 10:" + std::to_string(10 + line % 50) + ":" + std::to_string(line % 60) + ".123] [" +
            levels[random() % 4] + "] [bug_report] [ 4242:" + std::to_string(random() % 9000 + 1000) + "] request " +
            std::to_string(random()) + " took " + std::to_string(random() % 5000) + " ms\r\n";
  }
  text.resize(size);
  return text;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Goes from the highest byte down, so 30 75 00 00 gives 0x7530, which is 30000. Without the cast
  // to unsigned char, a byte of 0x80 or more could be sign-extended and spoil the upper bits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(GzStream, EmptySourceGivesMinimalMember) {
  // The pieces are separate literals because an escape like \x0A would also swallow a following
  // hexadecimal digit, here the "a" of the name. The length is given because the text holds zero
  // bytes: 10 header, 6 name, 2 deflate and 8 trailer bytes make 26, or 20 without the name.
  const std::string with_name(
      "\x1F\x8B\x08\x08\0\0\0\0\0\x0A"
      "a.txt\0"
      "\x03\0"
      "\0\0\0\0\0\0\0\0",
      26);
  const std::string without_name(
      "\x1F\x8B\x08\0\0\0\0\0\0\x0A"
      "\x03\0"
      "\0\0\0\0\0\0\0\0",
      20);
  EXPECT_EQ(compress("", "a.txt"), with_name);
  EXPECT_EQ(compress("", ""), without_name);
}

// The sizes around 256 sit at the edge of one source read: 255 arrives as one short piece, 256 as
// one full piece, 257 as a full piece and one byte. The input size is also the seed, so rows of
// different size are drained in different steps.
TEST(GzStream, OutputIsValidGzipOfTheExactInput) {
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"small", "hello, world\n"},
      {"255 bytes", t::pattern(255)},
      {"256 bytes", t::pattern(256)},
      {"257 bytes", t::pattern(257)},
      {"1000 reads of 256", t::pattern(256 * 1000, 3)},
      {"a piece and one byte", t::pattern(GZipInStream::read_piece + 1, 4)},
      {"incompressible", random_bytes(1 << 20, 11)},
      {"multi-megabyte log", log_like_text(6 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string member = compress(c.input, "body.log", static_cast<unsigned>(c.input.size()));
    const std::string file = test::write_file(test::sandbox_path("body.gz"), member);
    t::expect_valid_gzip(file);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(t::gunzip(file) == c.input);
    // Header, name and trailer take 10 + 9 + 8 = 27 bytes, so 28 means that there is at least some
    // deflate data. It also makes the offsets below valid.
    ASSERT_GE(member.size(), 28u);
    EXPECT_EQ(member.substr(3, 1), "\x08");
    EXPECT_EQ(member.substr(10, 9), std::string("body.log\0", 9));
    const std::uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(c.input.data()), c.input.size());
    EXPECT_EQ(le32(member, member.size() - 8), crc);
    EXPECT_EQ(le32(member, member.size() - 4), static_cast<std::uint32_t>(c.input.size()));
  }
}

// Random input hardly shrinks, so about 200 reads of 1000 bytes cross the edges of many refills.
// Only the last count may be smaller; a short read earlier would mean that Read stopped at the
// edge of a window.
TEST(GzStream, ReadsAreShortOnlyAtTheEnd) {
  GZipInStream stream(source_of(random_bytes(200000, 5)), "x", nullptr);
  std::uint8_t buffer[1000];
  std::vector<std::uint64_t> counts;
  while (const std::uint64_t n = stream.Read(buffer, sizeof buffer)) counts.push_back(n);
  ASSERT_GT(counts.size(), 100u);
  for (std::size_t i = 0; i + 1 < counts.size(); ++i) ASSERT_EQ(counts[i], sizeof buffer) << "read " << i;
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u) << "the end stays the end";
  EXPECT_EQ(stream.Size(), net::IInputStream::unknown);
  EXPECT_EQ(stream.Seek(0, 0), net::IInputStream::unknown);
}

// A store that fills up: every way a compressed byte can fail to reach the memory file makes
// the stream throw 1631 instead of ever reporting an end.
TEST(GzStream, LostOutputFailsInsteadOfEnding) {
  const std::string input = random_bytes(100000, 3);
  // Measured before any limit is set. The same input and name give the same bytes again, so
  // budgets counted back from this length hit known places.
  const std::size_t length = compress(input, "f.bin").size();
  // The fixed header and "f.bin" with its zero byte. Budgets below 16 must fail in the
  // constructor, larger ones during the reads.
  const std::size_t header = 10 + 6;
  const struct {
    const char* what;
    // The trailer is the last 8 bytes, the CRC and then the length, 4 bytes each. length - 12
    // stops 4 bytes before it, length - 8 just before the CRC, length - 6 after two CRC bytes, and
    // length - 1 loses only the very last byte.
    std::size_t budget;
  } cases[] = {
      {"no header", 0},           {"half a header", 5},         {"name cut", 12},
      {"mid-stream", length / 2}, {"final block", length - 12}, {"CRC", length - 8},
      {"CRC cut", length - 6},    {"length cut", length - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root::testing::limit_file_writes(static_cast<std::int64_t>(c.budget));
    try {
      GZipInStream stream(source_of(input), "f.bin", nullptr);
      ASSERT_GE(c.budget, header) << "construction must fail";
      try {
        drain(stream);
        ADD_FAILURE() << "the stream ended";
      } catch (const exceptions::error& e) {
        EXPECT_EQ(e.code(), 1631);
        EXPECT_STREQ(e.what(), "GZip compress operation failed.");
      }
      std::uint8_t byte;
      // The stream must remember its failure: a 0 here would look to the upload like a proper end.
      EXPECT_THROW(stream.Read(&byte, 1), exceptions::error) << "a failed stream never ends";
    } catch (const exceptions::error& e) {
      EXPECT_LT(c.budget, header);
      EXPECT_EQ(e.code(), 1631);
      EXPECT_STREQ(e.what(), "GZip archive initialization failed.");
    }
    // Lifted for each row, after the stream is gone, so that the next row starts with its own
    // budget.
    root::testing::limit_file_writes(-1);
  }
}

// A stream that fails (goes bad) without reaching its end.
class broken_buf : public std::streambuf {
 protected:
  // std::istream catches this exception and sets its bad bit, so the reader sees zero bytes
  // without end of file and not the exception itself.
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST(GzStream, SourceFailures) {
  std::uint8_t buffer[64];
  {
    SCOPED_TRACE("read error before the end");
    // Declared first because the istream only points to it; it has to outlive the source and the
    // stream.
    broken_buf broken;
    auto source = std::make_shared<ReadStreamAdaptor>(std::make_unique<std::istream>(&broken), nullptr);
    GZipInStream stream(source, "x", nullptr);
    try {
      // The header with the name "x" has 12 bytes, so a request for 64 goes beyond it and reaches
      // the source. A request of up to 12 would succeed.
      stream.Read(buffer, sizeof buffer);
      FAIL();
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 30);
      EXPECT_STREQ(e.what(), "Failed to read input stream to completion");
    }
  }
  {
    SCOPED_TRACE("no stream at all");
    // Construction works without a source stream, because the source is first asked for its stream
    // in a refill. The fatal passes through Read unchanged.
    GZipInStream stream(std::make_shared<ReadStreamAdaptor>(nullptr, nullptr), "x", nullptr);
    try {
      stream.Read(buffer, sizeof buffer);
      FAIL();
    } catch (const exceptions::fatal& e) {
      EXPECT_EQ(e.code(), 4317);
      EXPECT_STREQ(e.what(), "All streams are empty");
    }
  }
}

class SendFileUsingGZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    // The debug copy is opened by a bare file name, so it lands in the current folder; this keeps
    // it inside the sandbox.
    std::filesystem::current_path(test::sandbox_root());
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    // Needed because some tests switch on the global debug flag, which would make later tests
    // write copies too.
    testing::reset_globals();
  }

 private:
  std::filesystem::path previous_;
};

// The name is what follows the last slash or backslash, whatever the platform. A path that ends in
// a separator has no name, so the flag byte is 0 and the data follows the fixed header directly.
TEST_F(SendFileUsingGZipTest, NamesTheMemberAfterTheFile) {
  const struct {
    std::wstring content_name;
    // Starts at offset 3 of the member: 7 fixed bytes, then the name and its zero byte, so
    // "crash.dmp" gives 7 + 10 = 17.
    std::string header_tail;  // flags byte onwards up to the data
  } cases[] = {
      {L"C:\\dumps\\crash.dmp", std::string("\x08\0\0\0\0\0\x0A"
                                            "crash.dmp\0",
                                            17)},
      {L"/var/crash/core.1.dmp", std::string("\x08\0\0\0\0\0\x0A"
                                             "core.1.dmp\0",
                                             18)},
      {L"plain", std::string("\x08\0\0\0\0\0\x0A"
                             "plain\0",
                             13)},
      {L"C:\\dumps\\", std::string("\0\0\0\0\0\0\x0A", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.content_name));
    const auto content = t::string_content(c.content_name, "dump bytes");
    t::DrainingClient client;
    SendFileUsingGZip(client, t::DrainingClient::response(), *content);
    EXPECT_EQ(client.received.substr(3, c.header_tail.size()), c.header_tail);
    const std::string file = test::write_file(test::sandbox_path("sent.gz"), client.received);
    EXPECT_EQ(t::gunzip(file), "dump bytes");
  }
}

TEST_F(SendFileUsingGZipTest, DebugCopyIsWhatWasUploaded) {
  Globals::Instance().debug = true;
  const std::string data = log_like_text(300000);
  // Put into a subfolder so that the source and the copy, which is expected in the sandbox root,
  // cannot be mixed up.
  const std::string path = test::write_file(test::sandbox_path("in/crash.dmp"), data);
  const auto content = t::file_content(path);
  t::DrainingClient client(9);
  SendFileUsingGZip(client, t::DrainingClient::response(), *content);
  const std::string copy = test::sandbox_path("crash.dmp.test.gz");
  EXPECT_TRUE(test::read_file(copy) == client.received);
  t::expect_valid_gzip(copy);
  int status = -1;
  // With -N gzip lists the name stored in the header. Without it the name would come from the
  // archive's own file name, crash.dmp.test, and prove nothing about the header.
  const std::string listing = test::run_command("gzip -lN '" + copy + "'", &status);
  EXPECT_NE(listing.find("crash.dmp\n"), std::string::npos) << listing;
  EXPECT_TRUE(t::gunzip(copy) == data);
}

TEST_F(SendFileUsingGZipTest, DebugCopyThatCannotBeOpenedFails) {
  Globals::Instance().debug = true;
  // A folder with the name of the copy makes opening it as a file fail.
  std::filesystem::create_directory(test::sandbox_path("crash.dmp.test.gz"));
  const auto content = t::string_content(L"C:\\dumps\\crash.dmp", "x");
  t::DrainingClient client;
  try {
    SendFileUsingGZip(client, t::DrainingClient::response(), *content);
    FAIL();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 110);
    EXPECT_STREQ(e.what(), "Failed to open file 'crash.dmp.test.gz' for writing.");
  }
  // Nothing was sent, so the copy is opened before the upload starts to pull data.
  EXPECT_TRUE(client.received.empty());
}

// Code 12030 is not one the gzip stream raises itself, so the error has to come from the client
// and arrive without being replaced by the stream's 1631.
TEST_F(SendFileUsingGZipTest, UploadFailurePassesThrough) {
  const auto content = t::string_content(L"big.dmp", random_bytes(500000, 2));
  t::DrainingClient client(1, 100000);
  try {
    SendFileUsingGZip(client, t::DrainingClient::response(), *content);
    FAIL();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 12030);
  }
}

}  // namespace
}  // namespace qel::bugreport::Packer
