/*
 * Writes gzip members into a memory file and checks them from outside: against the expected header
 * and trailer bytes, and with zlib's own gzip reader, which shares no framing code with the
 * writer. One test cuts the file writes short to see that a damaged member is reported, and
 * another passes handles the writer must refuse.
 */
#include "app/packer/gzip_member_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

namespace qel::root {
namespace {

// The bytes the writer stored in a memory file, from its start to the position.
std::string stored(CGenericFile& file) {
  // The writer leaves the position behind its last byte, so the position is the length and must be
  // read before the Seek.
  const std::uint64_t length = file.position;
  std::string bytes(length, '\0');
  std::uint64_t count = length;
  EXPECT_TRUE(file.Seek(0));
  EXPECT_TRUE(file.Read(bytes.data(), count));
  bytes.resize(count);
  return bytes;
}

// zlib's own gzip reader (window bits 16 + 15): the member's content, or nothing when the
// stream, its CRC-32 or its length is wrong.
std::optional<std::string> inflate_member(const std::string& member) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Room for 1 MiB of content; a longer member would not reach its end in this single call and
  // would count as broken.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Input left over means bytes behind the trailer, which also makes the member wrong.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::string text_of(std::size_t size) {
  std::string text;
  // The numbers run 0, 919, 838 and so on: the same text in each run, without one line repeated
  // throughout.
  for (unsigned line = 0; text.size() < size; ++line) text += "line " + std::to_string(line * 7919 % 1000) + "\n";
  text.resize(size);
  return text;
}

TEST(GzipMemberWriter, MemberHoldsTheNameAndTheExactInput) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  const std::string input = text_of(30000);
  GzStream* gz = GzOpen(&file, "report.txt");
  ASSERT_NE(gz, nullptr);
  EXPECT_EQ(GzWriteAll(gz, input.data(), input.size()), 30000);
  ASSERT_TRUE(GzFinishAndClose(gz));

  const std::string member = stored(file);
  // Magic, deflate and the FNAME flag, then the name with its zero byte.
  ASSERT_GT(member.size(), 10u + 11u + 8u);
  EXPECT_EQ(member.substr(0, 4), std::string("\x1F\x8B\x08\x08", 4));
  EXPECT_EQ(member.substr(10, 11), std::string("report.txt\0", 11));
  EXPECT_EQ(inflate_member(member), input);
  // The trailer: CRC-32 and length of the input, least significant byte first.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(input.data()), 30000));
  std::string trailer(8, '\0');
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<char>(30000u >> (8 * i));
  }
  EXPECT_EQ(member.substr(member.size() - 8), trailer);
}

TEST(GzipMemberWriter, EmptyNameWritesNoNameField) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  GzStream* gz = GzOpen(&file, "");
  ASSERT_NE(gz, nullptr);
  ASSERT_TRUE(GzFinishAndClose(gz));
  const std::string member = stored(file);
  EXPECT_EQ(member[3], '\0') << "no FNAME flag";
  EXPECT_EQ(inflate_member(member), std::string());
}

TEST(GzipMemberWriter, FullDeviceIsReportedNotEnded) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  const std::string input = text_of(20000);
  // The header takes 10 of the 40 bytes, so 30 are left for compressed data.
  testing::limit_file_writes(40);
  GzStream* gz = GzOpen(&file, "");
  ASSERT_NE(gz, nullptr);
  GzWriteAll(gz, input.data(), input.size());
  const bool finished = GzFinishAndClose(gz);
  // Lifted before the checks, because the limit is process-wide and would also cut the writes of
  // later tests.
  testing::limit_file_writes(-1);
  EXPECT_FALSE(finished);
  EXPECT_EQ(inflate_member(stored(file)), std::nullopt) << "a cut member must not read as complete";
}

TEST(GzipMemberWriter, RejectsBadHandles) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  EXPECT_EQ(GzOpen(&file, nullptr), nullptr) << "reading is not built";
  EXPECT_EQ(GzWrite(nullptr, "x", 1), Z_STREAM_ERROR);
  EXPECT_EQ(GzFinish(nullptr), Z_STREAM_ERROR);
  // Declared after file and so destroyed first; its closer still writes the end of the member into
  // that file.
  GzHandle gz(GzOpen(&file, ""));
  ASSERT_TRUE(gz);
  gz->mode = 'r';
  EXPECT_EQ(GzWrite(gz.get(), "x", 1), Z_STREAM_ERROR);
  // The closer finishes a member only in write mode, so the mode is put back before the handle is
  // dropped.
  gz->mode = 'w';
}

}  // namespace
}  // namespace qel::root
