/*
 * Checks the digest rules against the md5sum program, so those expected values do not come from
 * the code under test. One group of tests calls compute_hardware_id directly with hand-built
 * serials, including missing parts. Another drives GetHardwareId through the process-wide cache
 * with counting fake sources, to show when a result is reused and when it is computed again; a
 * further test uses the machine's real sources. The cache outlives each test, so the fixture puts
 * the default sources back afterwards.
 */
#include "kalvik/hardware_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace qel::kalvik {
namespace {

// md5sum of the bytes, as 16 bytes.
std::array<std::uint8_t, 16> md5sum(const std::string& bytes) {
  // The input goes through a file because it can hold zero bytes, which a command-line argument
  // cannot carry.
  const std::string path = test::write_file(test::sandbox_path("md5-input"), bytes);
  int status = -1;
  const std::string out = test::run_command("md5sum '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  std::array<std::uint8_t, 16> digest{};
  // The output begins with 32 hexadecimal digits, two for each byte: a leading "d4" makes
  // digest[0] 0xD4. Short output ends the loop early and leaves the remaining bytes zero.
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < out.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(std::stoi(out.substr(2 * i, 2), nullptr, 16));
  return digest;
}

// Lays two digests out as id32 does: a in bytes 0 to 15, b in bytes 16 to 31.
std::string bytes_of(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
  std::string out(a.begin(), a.end());
  out.append(b.begin(), b.end());
  return out;
}

// Only four of the fourteen texts are set, so the digest must skip the empty ones between them.
// The UUID bytes run from 0x10 to 0x1F.
SmbiosSerials sample_smbios() {
  SmbiosSerials s;
  s.system_serial = "SYS-1234";
  s.board_tag = "Tag of board";
  s.memory_serials = "MEM-SN-AMEM-SN-B";
  s.power_supply_tag = "PS-TAG-9";
  for (std::uint8_t i = 0; i < 16; ++i) s.system_uuid[i] = static_cast<std::uint8_t>(0x10 + i);
  s.processor_id = {0xC3, 0x06, 0x03, 0x00, 0xFF, 0xFB, 0xEB, 0xBF};
  return s;
}

TEST(HardwareId, DigestsEqualMd5sumOfTheirInputs) {
  const SmbiosSerials s = sample_smbios();
  // The four set texts in feeding order with nothing between them, then 16 UUID bytes and 8
  // processor bytes. Building the strings from iterator pairs keeps zero bytes, such as the fourth
  // one of processor_id.
  const std::string firmware_input = "SYS-1234Tag of boardMEM-SN-AMEM-SN-BPS-TAG-9" +
                                     std::string(s.system_uuid.begin(), s.system_uuid.end()) +
                                     std::string(s.processor_id.begin(), s.processor_id.end());
  const auto disk = md5sum("WD-WX1234567");
  const auto firmware = md5sum(firmware_input);
  const HardwareId id = compute_hardware_id("WD-WX1234567", s);
  EXPECT_TRUE(id.has_digest);
  EXPECT_EQ(std::string(id.id32.begin(), id.id32.end()), bytes_of(disk, firmware));
  EXPECT_EQ(id.id16, md5sum(bytes_of(disk, firmware)));
}

// Every text field distinct, so that the order of any two shows in the digest: the bytes laid
// out here by hand in the firmware order, then the UUID and the processor id.
TEST(HardwareId, FirmwareDigestTakesEveryFieldInItsOrder) {
  SmbiosSerials s = sample_smbios();
  s.system_serial = "a1";
  s.board_serial = "b2";
  s.board_tag = "c3";
  s.enclosure_serial = "d4";
  s.enclosure_tag = "e5";
  s.processor_serial = "f6";
  s.processor_tag = "g7";
  s.memory_part_numbers = "h8";
  s.memory_serials = "i9";
  s.memory_tags = "jA";
  s.battery_serial = "kB";
  s.power_supply_part_number = "lC";
  s.power_supply_serial = "mD";
  s.power_supply_tag = "nE";
  const std::string by_hand = "a1b2c3d4e5f6g7h8i9jAkBlCmDnE" + std::string(s.system_uuid.begin(), s.system_uuid.end()) +
                              std::string(s.processor_id.begin(), s.processor_id.end());
  const HardwareId id = compute_hardware_id("", s);
  const auto expected = md5sum(by_hand);
  // The disk serial is empty here, so only the firmware half, from byte 16 on, is compared.
  EXPECT_EQ(std::string(id.id32.begin() + 16, id.id32.end()), std::string(expected.begin(), expected.end()));
}

TEST(HardwareId, MissingPartsGiveZeros) {
  const std::array<std::uint8_t, 16> zeros{};
  // No table: status non-zero, so neither the UUID nor the processor id is fed.
  SmbiosSerials none = sample_smbios();
  none = SmbiosSerials{};
  none.status = 1168;
  // If the status were ignored, this UUID would be digested and the firmware half would not be
  // zero.
  none.system_uuid[0] = 1;
  const HardwareId disk_only = compute_hardware_id("ABC", none);
  EXPECT_EQ(std::string(disk_only.id32.begin(), disk_only.id32.end()), bytes_of(md5sum("ABC"), zeros));
  // A table without texts still feeds the 24 bytes, even zero ones.
  const HardwareId zero_ids = compute_hardware_id("", SmbiosSerials{});
  EXPECT_EQ(std::string(zero_ids.id32.begin(), zero_ids.id32.end()), bytes_of(zeros, md5sum(std::string(24, '\0'))));
  EXPECT_TRUE(zero_ids.has_digest);
  // Neither half has input: id32 stays zero, while id16 is still a real digest. has_digest is what
  // tells this case apart.
  const HardwareId nothing = compute_hardware_id("", none);
  EXPECT_FALSE(nothing.has_digest);
  EXPECT_EQ(nothing.id32, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(nothing.id16, md5sum(std::string(32, '\0')));
}

class HardwareIdCacheTest : public ::testing::Test {
 protected:
  // The fake sources hold this fixture's address while the cache lives on, so they must be
  // replaced before the fixture is destroyed; a later GetHardwareId could otherwise call into a
  // dead object.
  void TearDown() override { testing::restore_hardware_id_sources(); }

  // Installs sources that report disk 3 and count their calls. The given serial wins the vote by
  // two to one over "OTHER". Setting sources also drops any kept result, so the test starts with
  // nothing computed.
  void use(std::string majority, SmbiosSerials smbios) {
    testing::set_hardware_id_sources({[this](std::uint32_t& n) {
                                        ++disk_number_calls;
                                        n = 3;
                                        return 0u;
                                      },
                                      [this, majority](std::uint32_t n) {
                                        ++serial_calls;
                                        last_disk = n;
                                        // With an empty majority, "OTHER" would be the only
                                        // non-empty serial and would win the vote, so no serial is
                                        // returned at all.
                                        if (majority.empty()) return DiskSerials{};
                                        return DiskSerials{{majority, "OTHER", majority, ""}};
                                      },
                                      [this, smbios](SmbiosSerials& out) {
                                        ++smbios_calls;
                                        out = smbios;
                                      }});
  }

  std::atomic<int> disk_number_calls{0}, serial_calls{0}, smbios_calls{0};
  std::uint32_t last_disk = 0;
};

TEST_F(HardwareIdCacheTest, ComputedOnceThenServedFromMemory) {
  use("ABC", sample_smbios());
  std::array<std::uint8_t, 16> id16{}, again16{};
  std::array<std::uint8_t, 32> id32{}, again32{};
  EXPECT_EQ(GetHardwareId(0, id16.data(), id32.data()), 0u);
  EXPECT_EQ(last_disk, 3u);
  // A different first argument must neither change the result nor cause a new computation.
  EXPECT_EQ(GetHardwareId(77, again16.data(), again32.data()), 0u);
  EXPECT_EQ(GetHardwareId(0, nullptr, nullptr), 0u);  // null outputs are skipped
  EXPECT_EQ(id16, again16);
  EXPECT_EQ(id32, again32);
  EXPECT_EQ(disk_number_calls, 1);
  EXPECT_EQ(serial_calls, 1);
  EXPECT_EQ(smbios_calls, 1);
  const HardwareId expected = compute_hardware_id("ABC", sample_smbios());
  EXPECT_EQ(id32, expected.id32);
  EXPECT_EQ(id16, expected.id16);
}

TEST_F(HardwareIdCacheTest, NothingReadMeansComputedAgain) {
  SmbiosSerials none;
  none.status = 1168;
  use("", none);
  std::array<std::uint8_t, 32> id32{};
  // The filler proves that the zeros are written by the call and not merely left over.
  id32.fill(0xAA);
  EXPECT_EQ(GetHardwareId(0, nullptr, id32.data()), 0u);
  EXPECT_EQ(id32, (std::array<std::uint8_t, 32>{}));
  std::array<std::uint8_t, 16> id16{};
  EXPECT_EQ(GetHardwareId(0, id16.data(), nullptr), 0u);
  EXPECT_EQ(id16, md5sum(std::string(32, '\0')));
  // One per call: the first result had no digest input, so it was not kept.
  EXPECT_EQ(smbios_calls, 2);
}

// The real sources of this machine: no firmware table, so the firmware half is zero; the disk
// half is the digest of whatever serial the system disk reports (none on most virtual disks).
TEST(HardwareIdMachine, ThisMachinesSourcesWithoutFirmwareTables) {
  if (std::ifstream("/sys/firmware/dmi/tables/DMI")) GTEST_SKIP() << "this machine has firmware tables";
  std::uint32_t disk = 0;
  // Mirrors the cache's own fallback, so that the test and the cache read the same disk.
  if (GetSystemDiskNumber(disk) != 0) disk = 0;
  const std::string majority = GetDiskMajoritySerial(ReadDiskSerials(disk));
  // Besides restoring the defaults, this drops any result computed earlier in the process.
  testing::restore_hardware_id_sources();
  std::array<std::uint8_t, 16> id16{};
  std::array<std::uint8_t, 32> id32{};
  id32.fill(0xAA);
  EXPECT_EQ(GetHardwareId(0, id16.data(), id32.data()), 0u);
  const std::array<std::uint8_t, 16> zeros{};
  const auto disk_half = majority.empty() ? zeros : md5sum(majority);
  EXPECT_EQ(std::string(id32.begin(), id32.end()), bytes_of(disk_half, zeros));
  EXPECT_EQ(id16, md5sum(bytes_of(disk_half, zeros)));
}

TEST_F(HardwareIdCacheTest, ConcurrencyFirstCallersShareOneComputation) {
  use("ABC", sample_smbios());
  // Sized before the threads start, because each thread holds a reference to its own element and
  // growing the vector would invalidate it.
  std::vector<std::array<std::uint8_t, 32>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&result] { GetHardwareId(0, nullptr, result.data()); });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  // The first thread in computes under the lock; the others wait for it and copy the kept result.
  EXPECT_EQ(smbios_calls, 1);
}

}  // namespace
}  // namespace qel::kalvik
