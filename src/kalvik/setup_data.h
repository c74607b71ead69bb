// What the maker's installer records about an installed old-style product: the content of its
// "setup.ini" (install GUID, editions, installed parts with versions and groups, the new
// installer's launcher, pending delayed installations) and the persistent identity kept under
// HKEY_CLASSES_ROOT, which outlives reinstallation.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel::kalvik {

// Orders wide texts by their UTF-16 code units, as the installer's own maps do: a character
// above U+FFFF sorts by its high surrogate, before U+E000..U+FFFF.
struct utf16_less {
  bool operator()(std::wstring_view left, std::wstring_view right) const;
};

// One part of the product: version packs major (top 8 bits), minor (next 8) and build (low 16).
struct PartVersion {
  std::wstring name;
  std::uint32_t version = 0;
  std::int64_t time = 0;
  std::vector<std::uint8_t> dsa;
};

// One installer component: the installed and the newest known part, and its groups (a value
// above 0 counts as installed).
struct ComponentInfo {
  PartVersion current;
  PartVersion latest;
  std::map<std::wstring, std::int32_t, utf16_less> groups;
};

// One step of a pending delayed installation; the codes are those of the setup.ini reader.
struct DelayedInstall {
  std::set<std::wstring, utf16_less> components;
  std::uint32_t ui_start_type = 1;
  std::uint32_t setup_progress_type = 2;
  std::uint32_t setup_start_type = 2;
};

struct NewInstallerInfo {
  std::wstring launcher;
  std::wstring params;
  std::wstring directory;
};

struct SetupData {
  // A fresh random install GUID and its creation time, then the persistent identity.
  SetupData();

  // The folder, the current setup.ini layout and "<folder>/setup.ini".
  void SetLocation(const std::wstring& folder);
  // The first component (in key order) listing the group decides: true when its value is > 0.
  bool HasInstalledGroup(const std::wstring& group) const;

  std::wstring setup_folder;
  std::wstring setup_ini_path;
  bool legacy_layout = false;  // nothing sets it: the current layout is the only one read
  std::wstring guid;
  std::int64_t guid_created = 0;
  std::wstring persistent_guid;
  std::int64_t persistent_guid_created = 0;
  std::int64_t uninstall_timestamp = 0;
  std::wstring product_id;
  std::int32_t edition = -1;
  std::int32_t new_edition = -1;
  std::int32_t real_edition = -1;
  std::vector<std::uint32_t> previous_editions;
  std::wstring subedition;
  std::wstring new_subedition;
  std::wstring build_id;
  std::wstring cookie;
  NewInstallerInfo new_installer;
  std::wstring psh;
  std::wstring gacid;
  bool delayed_install_needed = false;
  std::wstring delayed_install_cmdline;
  std::map<std::uint8_t, DelayedInstall> delayed_installs;
  bool debug = false;
  std::map<std::wstring, ComponentInfo, utf16_less> components;
};

// Reads "GUID", "GuidCreated" and "WzUninstallTimestamp" of the persistent-storage key under
// HKEY_CLASSES_ROOT. Without a GUID there, the record's own fresh GUID and time stand in.
// Never throws: a missing key or value leaves the members as they are.
void ReadPersistentIdentity(SetupData& data) noexcept;

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx": a random version-4 GUID, lower case.
std::wstring MakeRandomGuidText();

// _wtoi64: leading blanks, a sign and the decimal digits before the first other character (none
// give 0); saturates at the 64-bit limits instead of overflowing.
std::int64_t LeadingInteger(std::wstring_view text);

// The number at the start of a text as the C library's conversions read it: white space, a
// sign, then the decimal digits before the first other character; the magnitude saturates at
// 2^63. LeadingInteger and the stoul-like reader of setup.ini are built on it.
struct LeadingDecimal {
  bool negative = false;
  bool has_digits = false;
  std::uint64_t magnitude = 0;
};
LeadingDecimal ReadLeadingDecimal(std::wstring_view text);

}  // namespace qel::kalvik
