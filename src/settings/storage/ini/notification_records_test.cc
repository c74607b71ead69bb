// The walk over change-notification records, on records written out byte by byte.
#include "settings/storage/ini/notification_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "root/text.h"

namespace qel::settings_accessor::detail {
namespace {

// Builds one record: three little-endian words, then the name, zero-padded to a multiple of four.
// The length is passed apart from the name so that a case can claim more bytes than it supplies.
std::vector<std::uint8_t> RecordBytes(std::uint32_t next, std::uint32_t action, const std::string& name_utf16,
                                      std::uint32_t length) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t word : {next, action, length})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  out.insert(out.end(), name_utf16.begin(), name_utf16.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

TEST(NotificationRecords, WalksUntilTheLastOrABrokenRecord) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. Six name bytes after the 12-byte head make 18, padded to
  // 20, hence the next offset of 20 in "two".
  const std::string a = "a\0.\0i\0"s;            // "a.i" in UTF-16LE
  const std::string pair = "\x3D\xD8\x00\xDE"s;  // U+1F600 as a surrogate pair
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> records;
    bool whole;
    std::vector<std::string> seen;
  };
  // The broken cases fail different checks: 200 name bytes exceed the 8 left after the head, so
  // nothing is visited; 400 exceeds the 20-byte buffer; 8 falls short of the record's 18 bytes; 21
  // clears those 18 but is no multiple of four.
  const std::vector<Case> cases = {
      {"one", {RecordBytes(0, 3, a, 6)}, true, {"3 a.i"}},
      {"two", {RecordBytes(20, 4, a, 6), RecordBytes(0, 5, pair, 4)}, true, {"4 a.i", "5 \xF0\x9F\x98\x80"}},
      {"name beyond the buffer", {RecordBytes(0, 1, a, 200)}, false, {}},
      {"next beyond the buffer", {RecordBytes(400, 1, a, 6)}, false, {"1 a.i"}},
      {"next inside the record", {RecordBytes(8, 1, a, 6), RecordBytes(0, 1, a, 6)}, false, {"1 a.i"}},
      {"next not aligned", {RecordBytes(21, 1, a, 6), RecordBytes(0, 1, a, 6)}, false, {"1 a.i"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::vector<std::uint8_t> bytes;
    for (const auto& record : item.records) bytes.insert(bytes.end(), record.begin(), record.end());
    std::vector<std::string> seen;
    const bool whole =
        walk_notifications(bytes.data(), bytes.size(), [&](std::uint32_t action, std::wstring_view name) {
          seen.push_back(std::to_string(action) + " " + root::to_narrow(std::wstring(name)));
        });
    EXPECT_EQ(whole, item.whole);
    EXPECT_EQ(seen, item.seen);
  }
  // A size of zero is refused before the null pointer is read.
  EXPECT_FALSE(walk_notifications(nullptr, 0, [](std::uint32_t, std::wstring_view) { ADD_FAILURE(); }));
  // A name that itself reads as a record: a next offset into it is refused, not followed.
  const std::vector<std::uint8_t> inner = RecordBytes(0, 2, "", 0);
  // The outer record is 24 bytes, half head and half name. Offset 12 is aligned and inside the
  // buffer, so only the overlap check (12 < 24) prevents a second visit.
  std::vector<std::uint8_t> nested = RecordBytes(12, 1, std::string(inner.begin(), inner.end()), 12);
  int visits = 0;
  EXPECT_FALSE(walk_notifications(nested.data(), nested.size(), [&](std::uint32_t, std::wstring_view) { ++visits; }));
  EXPECT_EQ(visits, 1);
}

}  // namespace
}  // namespace qel::settings_accessor::detail
