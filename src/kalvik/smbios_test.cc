/*
 * Checks the SMBIOS parser against dmidecode, run on the same fixture dumps, and against fixed
 * expected values. Each hex fixture becomes dump bytes, which go two ways: through raw_table into
 * parse_smbios_table, and through a sandbox file into the dmidecode command, whose text output is
 * parsed into one map per structure. The helpers bring both sides to the same spelling, so that
 * the tests can compare plain strings. Further tests cover version gating, unusable input and a
 * machine without firmware tables.
 */
#include "kalvik/smbios.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "kalvik/disk_serials.h"
#include "platform/system/firmware_table.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

// A fixture dump (dmidecode --dump-bin layout: entry point at 0, table at 0x20) as bytes.
std::string dump_bytes(const std::string& name) {
  std::ifstream in(std::string(QEL_FIXTURES_DIR) + "/hardware_id/" + name);
  std::string bytes, line;
  // Reads tokens split at white space and turns each pair of hex digits into a byte, "1B" into
  // 0x1B. A single digit left at the end of a token is dropped.
  while (in >> line)
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The raw firmware table the layer builds from the dump's entry point and table.
std::vector<std::uint8_t> raw_table(const std::string& dump) {
  // The first 32 bytes go in as the entry point and the rest as the table. A dump shorter than
  // that makes substr throw.
  return platform::detail::raw_smbios_table(dump.substr(0, 0x20), dump.substr(0x20));
}

using fields = std::map<std::string, std::string>;

// dmidecode's fields of every structure of one type, read from the dump; values trimmed, and
// its words for a missing string made empty.
std::vector<fields> dmidecode(const std::string& dump, int type) {
  const std::string path = test::write_file(test::sandbox_path("dump.bin"), dump);
  int status = -1;
  const std::string out = test::run_command("dmidecode --from-dump '" + path + "' -t " + std::to_string(type), &status);
  EXPECT_EQ(status, 0);
  std::vector<fields> structures;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A "Handle " line opens a new map; the field lines after it belong to that structure until
    // the next such line.
    if (line.starts_with("Handle ")) structures.emplace_back();
    const auto colon = line.find(": ");
    // Skips the text before the first handle, lines that are not indented and lines without a
    // value after the colon.
    if (structures.empty() || line.empty() || line[0] != '\t' || colon == std::string::npos) continue;
    std::string value = trim_white_space(line.substr(colon + 2));
    if (value == "Not Specified" || value == "<BAD INDEX>") value.clear();
    // The name lies between the tab and the colon: in a line of a tab and "Serial Number: BAT-42"
    // the colon is at 14, so 13 characters are taken from position 1. If a name repeats within a
    // structure, the last value stays.
    structures.back()[line.substr(1, colon - 1)] = value;
  }
  return structures;
}

// Looks at the first structure alone, as the parser does for types other than memory devices. The
// marker text keeps a missing structure apart from a present one with an empty field, so a wrong
// fixture cannot pass as an empty match.
std::string field(const std::vector<fields>& structures, const char* name) {
  if (structures.empty()) return "<no structure>";
  const auto found = structures.front().find(name);
  return found == structures.front().end() ? "" : found->second;
}

// Mirrors the parser's handling of memory devices: values of all structures in output order, with
// no separator.
std::string joined(const std::vector<fields>& structures, const char* name) {
  std::string text;
  for (const auto& s : structures)
    if (auto found = s.find(name); found != s.end()) text += found->second;
  return text;
}

// dmidecode's spelling of the processor id: upper-case bytes separated by spaces.
std::string processor_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string text;
  // Room for two digits, the space and the terminating zero.
  char byte[4];
  for (std::uint8_t b : id) {
    std::snprintf(byte, sizeof byte, "%02X ", b);
    text += byte;
  }
  return trim_white_space(text);
}

// dmidecode's spelling of the UUID; version 2.6 and later store the first three fields
// little-endian.
std::string uuid_text(const std::array<std::uint8_t, 16>& u, bool little_endian_fields) {
  // Position i of the text takes stored byte order[i], so stored 33 22 11 00 prints as 00112233.
  // The last eight bytes keep their order.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  char byte[3];
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(byte, sizeof byte, "%02x", u[little_endian_fields ? order[i] : i]);
    text += byte;
  }
  return text;
}

// Runs the same comparisons on two dumps, so the expected values come from dmidecode and not from
// constants here.
TEST(Smbios, FieldsAgreeWithDmidecode) {
  for (const char* name : {"smbios_2_8.hex", "smbios_3_0_edges.hex"}) {
    SCOPED_TRACE(name);
    const std::string dump = dump_bytes(name);
    const SmbiosSerials s = parse_smbios_table(raw_table(dump));
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.system_serial, field(dmidecode(dump, 1), "Serial Number"));
    EXPECT_EQ(s.board_serial, field(dmidecode(dump, 2), "Serial Number"));
    EXPECT_EQ(s.board_tag, field(dmidecode(dump, 2), "Asset Tag"));
    EXPECT_EQ(s.enclosure_serial, field(dmidecode(dump, 3), "Serial Number"));
    EXPECT_EQ(s.enclosure_tag, field(dmidecode(dump, 3), "Asset Tag"));
    const auto processors = dmidecode(dump, 4);
    EXPECT_EQ(processor_id_text(s.processor_id), field(processors, "ID"));
    EXPECT_EQ(s.processor_serial, field(processors, "Serial Number"));
    EXPECT_EQ(s.processor_tag, field(processors, "Asset Tag"));
    const auto memory = dmidecode(dump, 17);
    EXPECT_EQ(s.memory_part_numbers, joined(memory, "Part Number"));
    EXPECT_EQ(s.memory_serials, joined(memory, "Serial Number"));
    EXPECT_EQ(s.memory_tags, joined(memory, "Asset Tag"));
    const auto batteries = dmidecode(dump, 22);
    // A dump may have no battery. The parser then leaves the field empty while field() would
    // return its marker, so that case is mapped to an empty text; the power supply fields below do
    // the same.
    EXPECT_EQ(s.battery_serial, batteries.empty() ? "" : field(batteries, "Serial Number"));
    const auto supplies = dmidecode(dump, 39);
    EXPECT_EQ(s.power_supply_part_number, supplies.empty() ? "" : field(supplies, "Model Part Number"));
    EXPECT_EQ(s.power_supply_serial, supplies.empty() ? "" : field(supplies, "Serial Number"));
    EXPECT_EQ(s.power_supply_tag, supplies.empty() ? "" : field(supplies, "Asset Tag"));
  }
}

TEST(Smbios, ValuesOfTheFullFixture) {
  const std::string dump = dump_bytes("smbios_2_8.hex");
  const SmbiosSerials s = parse_smbios_table(raw_table(dump));
  EXPECT_EQ(s.system_serial, "SYS-1234");  // trimmed; the second system structure is ignored
  EXPECT_EQ(uuid_text(s.system_uuid, true), field(dmidecode(dump, 1), "UUID"));
  // Two devices, "MEM-SN-A" and "MEM-SN-B", run together in table order.
  EXPECT_EQ(s.memory_serials, "MEM-SN-AMEM-SN-B");
  EXPECT_EQ(s.memory_part_numbers, "PN-APN-B");
  EXPECT_EQ(s.power_supply_serial, "PS-SN-9");
  EXPECT_EQ(s.battery_serial, "BAT-42");
}

// The ungated fields must still be filled at version 2.0, while each gated one stays empty or
// zero.
TEST(Smbios, Version20ReadsNoGatedFields) {
  const std::string dump = dump_bytes("smbios_2_0.hex");
  const SmbiosSerials s = parse_smbios_table(raw_table(dump));
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(s.system_serial, field(dmidecode(dump, 1), "Serial Number"));
  EXPECT_EQ(s.board_serial, "BRD-77");
  EXPECT_EQ(s.enclosure_tag, "Chassis tag");
  EXPECT_EQ(processor_id_text(s.processor_id), field(dmidecode(dump, 4), "ID"));  // read at any version
  EXPECT_EQ(s.system_uuid, (std::array<std::uint8_t, 16>{}));
  // dmidecode shows the battery and power supply; below 2.1 and 2.3 they are not read.
  EXPECT_EQ(field(dmidecode(dump, 22), "Serial Number"), "BAT-42");
  for (const std::string* gated :
       {&s.processor_serial, &s.processor_tag, &s.memory_part_numbers, &s.memory_serials, &s.memory_tags,
        &s.battery_serial, &s.power_supply_part_number, &s.power_supply_serial, &s.power_supply_tag})
    EXPECT_EQ(*gated, "");
}

TEST(Smbios, StatusOfUnusableTables) {
  // Eight bytes are a complete header, so the major version 1 in the second byte decides the
  // status here, not the size.
  std::vector<std::uint8_t> old{0, 1, 9, 0, 0, 0, 0, 0};
  EXPECT_EQ(parse_smbios_table(old).status, 1816u);
  EXPECT_EQ(parse_smbios_table(std::vector<std::uint8_t>{0, 2}).status, 13u);
  // A header whose length overstates the table, and a structure whose strings never end: the
  // walk stays inside what it was given.
  std::vector<std::uint8_t> cut{0, 2, 8, 0, 0xFF, 0, 0, 0, 1, 0x1B, 0, 1};
  cut.resize(8 + 0x1B, 7);
  EXPECT_EQ(parse_smbios_table(cut).status, 0u);
}

TEST(Smbios, MachineWithoutFirmwareTables) {
  if (std::ifstream("/sys/firmware/dmi/tables/DMI")) GTEST_SKIP() << "this machine has firmware tables";
  SmbiosSerials record;
  // A leftover value shows that a failed read replaces the whole record and not just its status.
  record.system_serial = "stale";
  ReadSmbiosSerials(record);
  EXPECT_EQ(record.status, 1168u);
  EXPECT_EQ(record.system_serial, "");
}

}  // namespace
}  // namespace qel::kalvik
