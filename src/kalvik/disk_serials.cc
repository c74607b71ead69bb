#include "kalvik/disk_serials.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/disk_queries.h"
#include "platform/winerror.h"
#include "platform/winternl.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

constexpr std::uint8_t kIdentifyDevice = 0xEC;
constexpr std::uint32_t kSmartDriveLimit = 16;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::optional<int> hex_digit(char c) {
  if (is_white(c)) return 0;  // white space reads as the digit 0
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return std::nullopt;
}

// The text read as hexadecimal pairs; nothing when a digit or a byte does not fit. A zero byte
// ends the text, as the terminator of the C text it becomes.
std::optional<std::string> decode_hex(std::string_view raw) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const auto high = hex_digit(raw[i]), low = hex_digit(raw[i + 1]);
    if (!high || !low) return std::nullopt;
    const auto byte = static_cast<unsigned char>(*high << 4 | *low);
    if (byte != 0 && !is_printable(byte)) return std::nullopt;
    bytes.push_back(static_cast<char>(byte));
  }
  if (raw.size() % 2 != 0 && !hex_digit(raw.back())) return std::nullopt;
  return bytes.substr(0, bytes.find('\0'));
}

// Pairs swapped over (length + 1) / 2 pairs: with an odd length the last character trades
// places with the terminator and is lost.
std::string swap_pairs(std::string text) {
  const std::size_t pairs = (text.size() + 1) / 2;
  text.push_back('\0');
  for (std::size_t k = 0; k < pairs; ++k) std::swap(text[2 * k], text[2 * k + 1]);
  return text.substr(0, text.find('\0'));
}

bool windows_before_6_2() {
  p::RTL_OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (p::RtlGetVersion(&version) != 0) return false;
  return version.dwMajorVersion < 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion < 2);
}

std::uint32_t serial_by_identify(std::uint32_t disk, std::string& serial) {
  std::array<std::uint8_t, 512> identify{};
  if (const p::DWORD error = p::GetDiskIdentifyData(disk, kIdentifyDevice, identify.data())) return error;
  serial = serial_of_identify(identify);
  return p::ERROR_SUCCESS;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_white);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_white).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string serial_of_identify(std::span<const std::uint8_t, 512> identify) {
  std::string serial;
  for (std::size_t word = 10; word < 20; ++word) {
    serial.push_back(static_cast<char>(identify[2 * word + 1]));
    serial.push_back(static_cast<char>(identify[2 * word]));
  }
  return trim_white_space(serial.substr(0, serial.find('\0')));
}

std::string FlipAndCodifySerial(std::string_view raw) {
  std::string text;
  if (auto decoded = decode_hex(raw)) {
    text = std::move(*decoded);
  } else {
    if (!std::all_of(raw.begin(), raw.end(), [](char c) { return is_printable(static_cast<unsigned char>(c)); }))
      return {};
    text = raw;
  }
  text = swap_pairs(std::move(text));
  std::string trimmed = trim_white_space(text);
  return trimmed.empty() ? text : trimmed;
}

std::string GetDiskMajoritySerial(const DiskSerials& serials) {
  int best = -1, best_count = 0;
  for (int i = 0; i < 4; ++i) {
    if (serials.sn[i].empty()) continue;
    const int count = static_cast<int>(std::count(std::begin(serials.sn), std::end(serials.sn), serials.sn[i]));
    if (count > best_count) best = i, best_count = count;
  }
  if (best < 0) return {};
  // The round trip through wide text with the ANSI code page is byte for byte here (a
  // single-byte code page, Latin-1), so the winner stays as it is: distinct serials stay
  // distinct, where UTF-8 would turn every invalid byte into one U+FFFD.
  return serials.sn[best];
}

std::uint32_t GetSystemDiskNumber(std::uint32_t& number) {
  p::DWORD found = 0;
  if (const p::DWORD error = p::GetSystemDiskNumber(&found)) return error;
  number = found;
  return p::ERROR_SUCCESS;
}

std::uint32_t GetDiskSerialByStorageQuery(std::uint32_t disk, std::string& serial) {
  std::vector<char> buffer(4096 + 1, 0);
  p::DWORD length = 0;
  if (const p::DWORD error = p::GetStorageDeviceSerial(disk, buffer.data(), 4096, &length)) return error;
  if (length == 0) return p::ERROR_INVALID_DATA;
  const std::string raw(buffer.data(), std::find(buffer.data(), buffer.data() + length, '\0'));
  serial = trim_white_space(windows_before_6_2() ? FlipAndCodifySerial(raw) : raw);
  return p::ERROR_SUCCESS;
}

// The SMART readers and the SCSI miniport reader all come down to ATA IDENTIFY DEVICE on
// Linux; the IDE device map (which told packet devices apart) has no counterpart, and the
// miniport's port number is the disk itself (drive 0; drive 1 never answers).
std::uint32_t GetDiskSerialBySmart(std::uint32_t disk, std::string& serial) {
  if (disk >= kSmartDriveLimit) return p::ERROR_NOT_FOUND;
  return serial_by_identify(disk, serial);
}

std::uint32_t GetDiskSerialBySmartPlain(std::uint32_t disk, std::string& serial) {
  return serial_by_identify(disk, serial);
}

std::uint32_t GetDiskSerialByScsiMiniport(std::uint32_t disk, std::string& serial) {
  return serial_by_identify(disk, serial);
}

// The three ATA readers ask the disk the same question here: it is asked once, and each reader
// takes the answer under its own rule (the SMART reader only below its drive limit).
DiskSerials ReadDiskSerials(std::uint32_t disk) {
  DiskSerials serials;
  GetDiskSerialByStorageQuery(disk, serials.sn[0]);
  std::string identified;
  if (serial_by_identify(disk, identified) != p::ERROR_SUCCESS) return serials;
  if (disk < kSmartDriveLimit) serials.sn[1] = identified;
  serials.sn[2] = identified;
  serials.sn[3] = identified;
  return serials;
}

}  // namespace qel::kalvik
