#include "kalvik/disk_serials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/disk_queries.h"
#include "platform/testing/fault_injection.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

// 256 hexadecimal words (hdparm --Istdin's input) as the 512 little-endian bytes of the device.
std::array<std::uint8_t, 512> identify_bytes(const std::string& words_text) {
  std::array<std::uint8_t, 512> bytes{};
  std::istringstream in(words_text);
  std::string word;
  for (std::size_t i = 0; i < 256 && in >> word; ++i) {
    const auto value = static_cast<std::uint16_t>(std::stoul(word, nullptr, 16));
    bytes[2 * i] = static_cast<std::uint8_t>(value);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QEL_FIXTURES_DIR) + "/hardware_id/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// hdparm's "Serial Number:" line, trimmed.
std::string hdparm_serial(const std::string& fixture_name) {
  int status = -1;
  const std::string out = test::run_command(
      "hdparm --Istdin < '" + std::string(QEL_FIXTURES_DIR) + "/hardware_id/" + fixture_name + "'", &status);
  EXPECT_EQ(status, 0);
  const auto at = out.find("Serial Number:");
  if (at == std::string::npos) return "<none>";
  const auto end = out.find('\n', at);
  return trim_white_space(out.substr(at + 14, end - at - 14));
}

TEST(DiskSerials, IdentifySerialAgreesWithHdparm) {
  for (const char* name : {"identify_right_justified.txt", "identify_odd_length.txt"}) {
    SCOPED_TRACE(name);
    const std::string expected = hdparm_serial(name);
    ASSERT_NE(expected, "<none>");
    EXPECT_EQ(serial_of_identify(identify_bytes(fixture(name))), expected);
  }
  EXPECT_EQ(serial_of_identify(identify_bytes(fixture("identify_right_justified.txt"))), "WD-WX1234567");
}

TEST(DiskSerials, IdentifySerialCutAtTheFirstNul) {
  std::array<std::uint8_t, 512> bytes{};
  const char serial[] = "BA D\0CFE";  // as stored: the words read "AB", "D ", "C\0", "EF"
  std::memcpy(bytes.data() + 20, serial, sizeof serial - 1);
  EXPECT_EQ(serial_of_identify(bytes), "ABD C");
  std::array<std::uint8_t, 512> blank{};
  EXPECT_EQ(serial_of_identify(blank), "");
}

TEST(DiskSerials, FlipAndCodify) {
  struct Case {
    const char* raw;
    std::string expected;
  };
  const Case cases[] = {
      {"3234313533", "4251"},  // hexadecimal codes of 2 4 1 5 3; the odd fifth is lost
      {"  ABCD  ", "BADC"},    // even and printable (not hexadecimal): swapped, trimmed
      {"WD-X", "DWX-"},
      {"41 42", "144"},      // " 4" reads as 0x04, not printable: the text itself is swapped
      {"41424", "BA"},       // an odd last digit makes no byte
      {"4142004344", "BA"},  // a zero byte ends the decoded text
      {"abc\x01", ""},       // not hexadecimal and not printable
      {"    ", ""},          // white space reads as zero bytes
      {"  z", "  "},         // white space only after the swap stays as it is
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(FlipAndCodifySerial(c.raw), c.expected);
  }
}

TEST(DiskSerials, MajorityVote) {
  struct Case {
    const char* name;
    DiskSerials serials;
    std::string expected;
  };
  const Case cases[] = {
      {"two of four", {{"ABC", "XYZ", "ABC", ""}}, "ABC"},
      {"equal counts keep the earlier", {{"ABC", "XYZ", "", ""}}, "ABC"},
      {"later majority", {{"ABC", "XYZ", "XYZ", ""}}, "XYZ"},
      {"only the last", {{"", "", "", "LAST"}}, "LAST"},
      {"none", {{"", "", "", ""}}, ""},
      {"byte-equal only", {{"abc", "ABC", "ABC", "abc "}}, "ABC"},
      {"bytes beyond ASCII kept one for one", {{"\xC0Z", "\xC1Z", "\xC1Z", ""}}, "\xC1Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetDiskMajoritySerial(c.serials), c.expected);
  }
}

TEST(DiskSerials, ReadersOnAMachineWithoutDisks) {
  // This machine's root lies on no listed disk: every reader fails and leaves its text empty.
  std::string serial;
  EXPECT_NE(GetDiskSerialBySmart(16, serial), 0u);
  EXPECT_EQ(serial, "");
  const DiskSerials serials = ReadDiskSerials(1000);
  for (const auto& sn : serials.sn) EXPECT_EQ(sn, "");
}

// The three ATA readers share one question to the disk: a reading of the four serials asks it
// once, on any machine (the question is counted before it reaches a disk).
TEST(DiskSerials, AReadingAsksTheDiskItsIdentityOnce) {
  for (const std::uint32_t disk : {0u, 16u}) {
    SCOPED_TRACE(disk);
    platform::testing::call_counter identify("GetDiskIdentifyData", "");
    ReadDiskSerials(disk);
    EXPECT_EQ(identify.count(), 1);
  }
}

// Needs a disk that reports a serial (virtual disks often do through sysfs, as root).
TEST(DiskSerials, StorageQueryDecodesOnlyOnWindowsBefore62) {
  std::uint32_t disk = 0;
  if (GetSystemDiskNumber(disk) != 0) GTEST_SKIP() << "no system disk";
  char raw[4096];
  platform::DWORD length = 0;
  if (platform::GetStorageDeviceSerial(disk, raw, sizeof raw, &length) != 0) GTEST_SKIP() << "no disk serial";
  const std::string text(raw, length);
  std::string serial;
  ::setenv("QEL_WINDOWS_VERSION", "10.0.19045", 1);
  EXPECT_EQ(GetDiskSerialByStorageQuery(disk, serial), 0u);
  EXPECT_EQ(serial, trim_white_space(text));
  ::setenv("QEL_WINDOWS_VERSION", "6.1.7601", 1);
  EXPECT_EQ(GetDiskSerialByStorageQuery(disk, serial), 0u);
  EXPECT_EQ(serial, trim_white_space(FlipAndCodifySerial(text)));
  ::unsetenv("QEL_WINDOWS_VERSION");
}

TEST(DiskSerials, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace qel::kalvik
