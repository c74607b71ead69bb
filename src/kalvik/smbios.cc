/*
 * Turns a raw SMBIOS firmware table into the serials, tags and ids of one SmbiosSerials record.
 * ReadSmbiosSerials fetches the bytes from the platform and hands them to parse_smbios_table,
 * which checks header and version, limits the table to the bytes present and walks it with
 * table_walker. read_structure is called once per structure and fills the fields belonging to its
 * type. The first-of-type flags and the memory device count live in parse_smbios_table and carry
 * over between those calls.
 */
#include "kalvik/smbios.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kalvik/disk_serials.h"
#include "platform/errhandlingapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

constexpr std::uint32_t kRawSmbiosProvider = 0x52534D42;  // 'RSMB'
constexpr std::uint32_t kVersionTooOld = 1816;
constexpr std::size_t kHeaderSize = 8;
// A structure starts at most at length_ - 4 and its length byte is at most 255, so the end of its
// formatted area stays well within the slack.
constexpr std::size_t kReadSlack = 1024;  // zeroed bytes after the table keep near-end reads inside
constexpr int kMaxMemoryDevices = 255;

// The table in a zeroed buffer kReadSlack bytes longer than itself.
class table_walker {
 public:
  table_walker(std::span<const std::uint8_t> table, unsigned version)
      : bytes_(table.size() + kReadSlack, 0), length_(table.size()), version_(version) {
    std::copy(table.begin(), table.end(), bytes_.begin());
  }

  // Major and minor compare as one number: 2.8 is 0x0208 and passes for 2.3 (0x0203), and 3.0 is
  // 0x0300 and passes for any 2.x.
  bool at_least(unsigned major, unsigned minor) const { return version_ >= (major << 8 | minor); }

  // Calls visit(offset) for each structure start in table order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    // A start needs four bytes inside the real table, slack not counted. Each round advances by at
    // least 2, so even a length byte of 0 cannot stall the walk.
    for (std::size_t at = 0; at + 4 <= length_;) {
      visit(at);
      // Strings follow the formatted area and end with two zero bytes. With length 27 and the one
      // string "A", the scan starts at 27, stops at 28 and the next structure starts at 30.
      std::size_t end = at + bytes_[at + 1];
      while (end + 1 < length_ && (bytes_[end] != 0 || bytes_[end + 1] != 0)) ++end;
      at = end + 2;
    }
  }

  std::uint8_t type(std::size_t at) const { return bytes_[at]; }

  // The string whose number is the byte at `field`; empty for 0, a field outside the formatted
  // area, or a number beyond the structure's strings.
  std::string string(std::size_t at, std::size_t field) const {
    const std::size_t formatted = bytes_[at + 1];
    if (field >= formatted) return {};
    unsigned number = bytes_[at + field];
    if (number == 0) return {};
    std::size_t text = at + formatted;
    // An empty string marks the end of the set, so a number that is too high leaves the loop. For
    // "Acme", "X1" and number 2, the first pass skips 5 bytes and the second returns "X1".
    while (text < bytes_.size() && bytes_[text] != 0) {
      const auto* begin = reinterpret_cast<const char*>(bytes_.data() + text);
      const std::size_t size = ::strnlen(begin, bytes_.size() - text);
      if (--number == 0) return trim_white_space(std::string_view(begin, size));
      text += size + 1;
    }
    return {};
  }

  template <std::size_t N>
  void copy(std::size_t at, std::size_t field, std::array<std::uint8_t, N>& out) const {
    // All N bytes must lie in the formatted area, otherwise `out` keeps its value. 16 bytes at
    // field 8 need a length of at least 24.
    if (field + N <= bytes_[at + 1]) std::memcpy(out.data(), bytes_.data() + at + field, N);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t length_;
  unsigned version_;  // major << 8 | minor
};

void read_structure(const table_walker& t, std::size_t at, SmbiosSerials& r, bool first_of_type[256],
                    int& memory_devices) {
  const std::uint8_t type = t.type(at);
  if (type == 17) {
    // The version test comes first, so older tables do not count devices. Device 256 and later
    // ones are ignored.
    if (!t.at_least(2, 3) || ++memory_devices > kMaxMemoryDevices) return;
    // Texts are appended in table order without a separator; a missing one adds nothing.
    r.memory_part_numbers += t.string(at, 0x1A);
    r.memory_serials += t.string(at, 0x18);
    r.memory_tags += t.string(at, 0x19);
    return;
  }
  if (!first_of_type[type]) return;
  // The flag is cleared even if the first structure yields empty fields, so a later one of the
  // same type does not fill them in.
  first_of_type[type] = false;
  switch (type) {
    case 1:
      r.system_serial = t.string(at, 7);
      if (t.at_least(2, 1)) t.copy(at, 8, r.system_uuid);
      break;
    case 2:
      r.board_serial = t.string(at, 7);
      r.board_tag = t.string(at, 8);
      break;
    case 3:
      r.enclosure_serial = t.string(at, 7);
      r.enclosure_tag = t.string(at, 8);
      break;
    case 4:
      t.copy(at, 8, r.processor_id);
      if (t.at_least(2, 3)) r.processor_serial = t.string(at, 0x20), r.processor_tag = t.string(at, 0x21);
      break;
    case 22:
      if (t.at_least(2, 1)) r.battery_serial = t.string(at, 7);
      break;
    case 39:
      if (t.at_least(2, 3)) {
        r.power_supply_part_number = t.string(at, 0x0A);
        r.power_supply_serial = t.string(at, 8);
        r.power_supply_tag = t.string(at, 9);
      }
      break;
    default:
      break;
  }
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The top byte is widened to unsigned before its shift, since 0x80 or more would reach the sign
  // bit of an int. The caller ensures that four bytes exist at `at`.
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

SmbiosSerials parse_smbios_table(std::span<const std::uint8_t> raw) {
  SmbiosSerials record;
  // This must precede the reads of raw[1] and raw[2] and the subtraction of kHeaderSize below,
  // which would wrap around for shorter input.
  if (raw.size() < kHeaderSize) {
    record.status = p::ERROR_INVALID_DATA;
    return record;
  }
  const unsigned major = raw[1], minor = raw[2];
  if (major < 2) {
    record.status = kVersionTooOld;
    return record;
  }
  // The declared length is capped by what follows the header: 255 declared with 27 bytes present
  // gives 27.
  const std::size_t length = std::min<std::size_t>(read_u32(raw, 4), raw.size() - kHeaderSize);
  const table_walker walker(raw.subspan(kHeaderSize, length), major << 8 | minor);
  bool first_of_type[256];
  std::fill(std::begin(first_of_type), std::end(first_of_type), true);
  int memory_devices = 0;
  walker.for_each([&](std::size_t at) { read_structure(walker, at, record, first_of_type, memory_devices); });
  return record;
}

void ReadSmbiosSerials(SmbiosSerials& record) {
  try {
    const p::UINT size = p::GetSystemFirmwareTable(kRawSmbiosProvider, 0, nullptr, 0);
    if (size == 0) {
      record = SmbiosSerials{};
      // An error code of 0 is replaced, because status 0 would report a table that was read.
      record.status = p::GetLastError() != 0 ? p::GetLastError() : p::ERROR_NOT_FOUND;
      return;
    }
    std::vector<std::uint8_t> raw(size);
    const p::UINT read = p::GetSystemFirmwareTable(kRawSmbiosProvider, 0, raw.data(), size);
    // A result above `size` means that the table no longer fits the buffer, whose contents are
    // then not used.
    if (read == 0 || read > size) {
      record = SmbiosSerials{};
      record.status = p::ERROR_NOT_FOUND;
      return;
    }
    raw.resize(read);
    record = parse_smbios_table(raw);
  } catch (const std::bad_alloc&) {
    record = SmbiosSerials{};
    record.status = p::ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace qel::kalvik
