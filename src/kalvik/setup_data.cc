/*
 * Builds the record of an installed product: a fresh random GUID and the current time go in first,
 * then the identity kept in the registry is read, with those two values as its fallback. The
 * folder and the setup.ini path are set later by a separate call. Number parsing is shared: one
 * scanner finds the sign, the digits and a saturated magnitude, and the signed 64-bit reader only
 * converts its result. The text ordering of the record's maps and sets is defined here too.
 */
#include "kalvik/setup_data.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "kalvik/paths.h"
#include "platform/winreg.h"
#include "root/paths.h"
#include "root/random.h"
#include "root/registry.h"
#include "root/strings.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

// The first UTF-16 unit of a character: its high surrogate above U+FFFF.
std::uint32_t first_unit(wchar_t c) {
  // U+1F600, for example, gives 0xD800 + (0xF600 >> 10) = 0xD83D, which is below 0xE000.
  const auto code = static_cast<std::uint32_t>(c);
  return code >= 0x10000 ? 0xD800 + ((code - 0x10000) >> 10) : code;
}

}  // namespace

bool utf16_less::operator()(std::wstring_view left, std::wstring_view right) const {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (left[i] == right[i]) continue;
    const std::uint32_t a = first_unit(left[i]), b = first_unit(right[i]);
    // Two characters with the same high surrogate differ in the low one, which keeps their order.
    return a != b ? a < b : left[i] < right[i];
  }
  return left.size() < right.size();
}

std::wstring MakeRandomGuidText() {
  const std::uint64_t low = root::random64(), high = root::random64();
  p::GUID guid{};
  std::memcpy(reinterpret_cast<std::uint8_t*>(&guid), &low, 8);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&guid) + 8, &high, 8);
  // The two masks give up six random bits: four for the version digit 4, and two that make the
  // first digit of the fourth group 8, 9, a or b.
  guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return root::guid_to_string(guid);
}

LeadingDecimal ReadLeadingDecimal(std::wstring_view text) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  LeadingDecimal number;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  number.negative = i < text.size() && text[i] == L'-';
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) ++i;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    number.has_digits = true;
    // Mended: the saturated value times ten used to wrap around to a small number.
    if (number.magnitude > kLimit / 10) {
      number.magnitude = kLimit;
      continue;
    }
    // The minimum matters when the magnitude is exactly kLimit / 10: 922337203685477580 followed
    // by a 9 gives 2^63 + 1, which still fits 64 unsigned bits and is cut back to 2^63.
    number.magnitude = std::min(number.magnitude * 10 + static_cast<std::uint64_t>(text[i] - L'0'), kLimit);
  }
  return number;
}

std::int64_t LeadingInteger(std::wstring_view text) {
  const LeadingDecimal number = ReadLeadingDecimal(text);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // A magnitude of 2^63 has no positive 64-bit counterpart, so both signs handle it before the
  // cast; each smaller magnitude converts exactly.
  if (number.negative)
    return number.magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(number.magnitude);
  return number.magnitude == kLimit ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(number.magnitude);
}

SetupData::SetupData() : guid(MakeRandomGuidText()), guid_created(static_cast<std::int64_t>(std::time(nullptr))) {
  // This must run after the initialisers, because it may copy guid and guid_created into the
  // persistent members.
  ReadPersistentIdentity(*this);
}

void SetupData::SetLocation(const std::wstring& folder) {
  setup_folder = folder;
  legacy_layout = false;
  setup_ini_path = files::combine_path(folder, L"setup.ini");
}

bool SetupData::HasInstalledGroup(const std::wstring& group) const {
  for (const auto& [id, component] : components) {
    const auto found = component.groups.find(group);
    // A listed group ends the search even when its value is 0: with 0 under "dfq" and 1 under
    // "program" the answer is false.
    if (found != component.groups.end()) return found->second > 0;
  }
  return false;
}

void ReadPersistentIdentity(SetupData& data) noexcept {
  try {
    const registry::opened_key key = registry::open_key(
        registry::key_location(p::HKEY_CLASSES_ROOT, GetPersistentStorageName()), p::KEY_QUERY_VALUE);
    if (registry::try_get_string(registry::borrow(key), L"GUID", data.persistent_guid) &&
        !data.persistent_guid.empty()) {
      // A stored GUID stays in use when its creation time cannot be read; only the time falls back
      // to 0.
      try {
        data.persistent_guid_created = LeadingInteger(registry::get_string(registry::borrow(key), L"GuidCreated"));
      } catch (const registry::exceptions::registry_error&) {
        data.persistent_guid_created = 0;
      }
    } else {
      data.persistent_guid = data.guid;
      data.persistent_guid_created = data.guid_created;
    }
    try {
      data.uninstall_timestamp =
          static_cast<std::int64_t>(registry::get_qword(registry::borrow(key), L"WzUninstallTimestamp"));
    } catch (const std::exception&) {
      data.uninstall_timestamp = 0;
    }
  } catch (const std::exception&) {
    // No persistent-storage key (or no product to name it): the members keep their values.
  }
}

}  // namespace qel::kalvik
