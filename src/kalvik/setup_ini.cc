/*
 * Loads setup.ini as a tree of sections and turns it into the fields of a record. The steps run in
 * a fixed order on a working copy: common keys, delayed installation, parts, then the fallback
 * sections, which look at what the parts have already filled. The copy replaces the caller's
 * record only when no number failed to convert. Build numbers are completed last, because that
 * needs both the edition and the final versions. Missing sections travel as null pointers or as
 * one shared empty node, so the key readers simply give their defaults.
 */
#include "kalvik/setup_ini.h"

#include <stdexcept>

#include "root/ini.h"
#include "root/nocase.h"
#include "root/strings.h"
#include "root/text.h"

namespace qel::kalvik {
namespace {

using Node = ini::IniFile::Node;

// The node lives until the program ends, so references to it stay valid, and it is constant, so no
// reader can fill it for the others.
const Node& empty_node() {
  static const Node node;
  return node;
}

// The subsection of a section, or null (a null section has none).
const Node* child(const Node* node, std::wstring_view name) {
  if (node == nullptr) return nullptr;
  const auto found = node->sections.find(name);
  return found == node->sections.end() ? nullptr : &found->second;
}

// Together with child() this lets a chain of lookups run through missing sections: null stays null
// from step to step and becomes an empty section only at the end.
const Node& or_empty(const Node* node) { return node != nullptr ? *node : empty_node(); }

std::wstring text(const Node& section, std::wstring_view key, std::wstring_view fallback = {}) {
  return ini::get_string_value(section, key, fallback);
}

std::int32_t integer(const Node& section, std::wstring_view key, std::int32_t fallback) {
  return ini::get_int_value(section, key, fallback);
}

// _wtoi: the leading number, saturated to 32 bits.
std::int32_t leading_int32(std::wstring_view text) {
  // Saturating differs from cutting off bits: "4294967296" gives 2147483647 here, where a plain
  // cast would give 0.
  const std::int64_t value = LeadingInteger(text);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

bool equals_no_case(std::wstring_view left, std::wstring_view right) { return nocase::compare(left, right) == 0; }

// The code of a value found in `table`, else `fallback` (also for a missing key).
struct Code {
  const wchar_t* text;
  std::uint32_t code;
};
// The comparison ignores case, and the table length is deduced from the array, so an entry can be
// added without changing a count.
template <std::size_t N>
std::uint32_t code_of(const Node& section, std::wstring_view key, const Code (&table)[N], std::uint32_t fallback) {
  const auto found = section.values.find(key);
  if (found == section.values.end()) return fallback;
  for (const Code& entry : table)
    if (equals_no_case(found->second, entry.text)) return entry.code;
  return fallback;
}

constexpr Code kSetupStart[] = {{L"Silent", 2}, {L"Progress", 3}, {L"ShellIcon", 4}};
constexpr Code kSetupProgress[] = {{L"Toaster", 2}, {L"Nag", 3}, {L"Dialog", 1}};
constexpr Code kUiStart[] = {{L"Silent", 1}, {L"Welcome", 2}};

void read_common(const Node& root, SetupData& data) {
  const Node& common = or_empty(child(&root, L"Common"));
  const Node& installer = or_empty(child(&root, L"NewInstaller"));
  // Without a GUID key the record keeps the GUID it already has, but the creation time on the next
  // line has no such fallback.
  data.guid = text(common, L"GUID", data.guid);
  data.guid_created = ini::get_int64_value(common, L"GuidCreated");
  data.edition = integer(common, L"Edition", -1);
  data.real_edition = integer(common, L"RealEdition", -1);
  data.new_edition = integer(common, L"NewEdition", -1);
  data.subedition = text(common, L"SubEdition");
  data.new_subedition = text(common, L"NewSubEdition");
  data.product_id = text(common, L"ProductId");
  data.build_id = text(common, L"BuildId");
  data.cookie = text(common, L"Cookie");
  data.debug = integer(common, L"Debug", 0) != 0;
  data.new_installer.directory = text(installer, L"Directory");
  // The [NewInstaller] key wins, then the one in [Common], then "New"; an empty Directory counts
  // as a missing one.
  if (data.new_installer.directory.empty()) data.new_installer.directory = text(common, L"NewDirectoryName", L"New");
  data.new_installer.launcher = text(installer, L"Launcher", L"kalvik.exe");
  data.new_installer.params = text(installer, L"Params");
  data.psh = text(common, L"Psh");
  data.gacid = text(common, L"GaCid");
  // The working copy starts from the caller's record, so editions of an earlier read would
  // otherwise stay in front of the new ones.
  data.previous_editions.clear();
  // Empty pieces are dropped, so "5,,7" gives 5 and 7; a piece without leading digits becomes 0
  // instead of failing the read.
  for (const std::wstring& piece : root::split(text(common, L"PreviousEditions"), L","))
    data.previous_editions.push_back(static_cast<std::uint32_t>(leading_int32(piece)));
}

// The command line is base64 of UTF-16LE units.
std::wstring decode_command_line(const std::wstring& encoded) {
  const std::vector<std::uint8_t> bytes = settings_accessor::base64_decode(encoded.c_str(), encoded.size());
  // Clearing the lowest bit of the size drops an odd last byte: 7 decoded bytes are read as 3
  // whole units.
  return root::from_utf16le(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size() & ~1u));
}

void read_delayed_installation(const Node& root, SetupData& data) {
  const Node* delayed = child(&root, L"DelayedInstallation");
  if (delayed == nullptr) return;
  data.delayed_install_needed = integer(*delayed, L"IsNeeded", 0) != 0;
  data.delayed_install_cmdline = decode_command_line(text(*delayed, L"CmdLine"));
  for (const auto& [name, section] : delayed->sections) {
    // Only the low 8 bits of the leading number count: "257" is step 1, while "256" and a name
    // without a number give 0 and are skipped. Names that share a low byte share a step, and the
    // one visited later replaces the other.
    const auto step = static_cast<std::uint8_t>(leading_int32(name) & 0xFF);
    if (step == 0) continue;
    DelayedInstall install;
    install.setup_start_type = code_of(section, L"SetupStartType", kSetupStart, 2);
    install.setup_progress_type = code_of(section, L"SetupProgressType", kSetupProgress, 2);
    install.ui_start_type = code_of(section, L"UiStartType", kUiStart, 1);
    // Only the key names matter here; a component listed with the value 0 is still inserted.
    for (const auto& [component, value] : or_empty(child(&section, L"Components")).values)
      install.components.insert(component);
    data.delayed_installs[step] = std::move(install);
  }
}

void read_part(const Node& section, PartVersion& part) {
  part.name = text(section, L"name");
  // The packed version is read as a signed number and reinterpreted: 168496141 is 0x0A0B0C0D, that
  // is 10.11.3085.
  part.version = static_cast<std::uint32_t>(integer(section, L"version", 0));
  part.time = ini::get_int64_value(section, L"time");
  part.dsa = root::from_hex(text(section, L"dsa"));  // a non-hexadecimal digit throws
}

void read_groups(const Node& section, ComponentInfo& component) {
  for (const auto& [group, value] : section.values) component.groups[group] = integer(section, group, 0);
}

void read_parts(const Node& root, SetupData& data) {
  const Node* parts = child(&root, L"parts");
  if (parts == nullptr) return;
  for (const auto& [id, section] : parts->sections) {
    // The lookup creates the component, so an id without any of the three subsections still gets
    // an entry with empty parts.
    ComponentInfo& component = data.components[id];
    read_part(or_empty(child(&section, L"current")), component.current);
    read_part(or_empty(child(&section, L"latest")), component.latest);
    read_groups(or_empty(child(&section, L"groups")), component);
  }
}

// "name,version,time" per component, for parts that [parts.X.*] left without a name or version.
void read_product_parts(const Node* section, SetupData& data, PartVersion ComponentInfo::*which) {
  if (section == nullptr) return;
  for (const auto& [id, value] : section->values) {
    // Empty pieces are kept here, so "p,,0" still counts as three pieces and fails in the number
    // conversion instead of being passed over.
    const std::vector<std::wstring> pieces = root::split(value, L",", true);
    if (pieces.size() != 3 || pieces[0] == L"iex") continue;
    const auto found = data.components.find(id);
    // A part that has both a name and a version is left before the text is converted, so a
    // malformed number beside a complete part does not fail the read.
    if (found != data.components.end() && !(found->second.*which).name.empty() && (found->second.*which).version != 0)
      continue;
    // Name, version and time are replaced together; a dsa read earlier from [parts.X.*] stays.
    PartVersion& part = data.components[id].*which;
    part.name = pieces[0];
    part.version = detail::to_u32(pieces[1]);
    part.time = LeadingInteger(pieces[2]);
  }
}

void read_fallback_sections(const Node& root, SetupData& data) {
  const Node* product = child(&root, L"product");
  read_product_parts(child(child(product, L"parts"), L"current"), data, &ComponentInfo::current);
  read_product_parts(child(child(product, L"parts"), L"latest"), data, &ComponentInfo::latest);

  // The bracket lookups here and for "dfq" create both components even from a document that
  // mentions neither.
  ComponentInfo& program = data.components[L"program"];
  const Node& product_groups = or_empty(child(product, L"groups"));
  // Values from [product.groups] are reduced to 0 or 1, so 5 becomes 1, whereas groups read from
  // [parts.program.groups] keep their numbers.
  if (program.groups.empty())
    for (const auto& [group, value] : product_groups.values)
      program.groups[group] = integer(product_groups, group, 0) != 0 ? 1 : 0;

  ComponentInfo& dfq = data.components[L"dfq"];
  const Node* scanner = child(child(child(&root, L"products"), L"dfq"), L"scanner");
  // Groups already read for "dfq" switch the scanner sections off as a whole, versions and times
  // included.
  if (!dfq.groups.empty() || scanner == nullptr) return;
  for (auto [name, part] : {std::pair{L"current", &dfq.current}, std::pair{L"latest", &dfq.latest}}) {
    const Node& section = or_empty(child(scanner, name));
    part->version = static_cast<std::uint32_t>(integer(section, L"version", 0));
    part->time = ini::get_int64_value(section, L"time");
  }
  read_groups(or_empty(child(scanner, L"groups")), dfq);
}

void complete_build_numbers(SetupData& data) {
  // A version from 1 to 0xFFFF has empty major and minor bits, so the OR simply adds them: 1234
  // (0x4D2) with edition 1 becomes 0x060004D2. Zero stays zero, as no build is known. A completed
  // version lies above the range, so a second pass would not change it.
  for (const wchar_t* id : {L"program", L"setup"}) {
    const auto found = data.components.find(id);
    if (found == data.components.end()) continue;
    for (PartVersion* part : {&found->second.current, &found->second.latest})
      if (part->version >= 1 && part->version <= 0xFFFF)
        part->version |= detail::completion_bits(static_cast<std::uint32_t>(data.edition), part->version);
  }
}

}  // namespace

namespace detail {

std::uint32_t completion_bits(std::uint32_t edition, std::uint32_t build) {
  struct Step {
    std::uint32_t last_build;
    std::uint32_t bits;
  };
  static constexpr Step kClassic[] = {{720, 0x05000000},  {909, 0x05010000},  {1382, 0x06000000},
                                      {1474, 0x07000000}, {1995, 0x08000000}, {2021, 0x09000000},
                                      {2208, 0x0A000000}, {2214, 0x0A020000}, {0xFFFFFFFF, 0x0A030000}};
  static constexpr Step kLater[] = {{2504, 0x0A000000}, {2505, 0x0A020000}, {0xFFFFFFFF, 0x0A030000}};
  // The steps must stay in ascending order, because the first one whose last build is not below
  // the given build decides: in the classic table 1383 passes 1382 and stops at 1474, giving 7.0.
  // The last step matches the largest 32-bit value, so the loop finds a result for any build.
  auto pick = [build](const auto& steps) {
    for (const Step& step : steps)
      if (build <= step.last_build) return step.bits;
    return steps[std::size(steps) - 1].bits;
  };
  switch (edition) {
    case 1:
    case 2:
    case 3:
    case 14:
      return pick(kClassic);
    case 17:
    case 18:
    case 20:
      return pick(kLater);
    default:
      return 0x08000000;
  }
}

std::uint32_t to_u32(std::wstring_view text) {
  const LeadingDecimal number = ReadLeadingDecimal(text);
  if (!number.has_digits) throw std::invalid_argument("invalid stoul argument");
  // The range is checked before the sign is applied, so "-4294967296" is refused while "-1" wraps
  // to 0xFFFFFFFF. A magnitude saturated at 2^63 is refused here as well.
  if (number.magnitude > 0xFFFFFFFFull) throw std::out_of_range("stoul argument out of range");
  const auto value = static_cast<std::uint32_t>(number.magnitude);
  return number.negative ? static_cast<std::uint32_t>(0u - value) : value;
}

}  // namespace detail

// Mended: a number that does not convert (a [product.parts.*] version piece, a "dsa" text with
// a character that is not a hexadecimal digit) makes the read fail like an unreadable file, so
// that the state builder restores setup.ini from its backup; no conversion error escapes. The
// record is only changed by a read that succeeds.
bool ReadSetupIniCurrentLayout(SetupData& data) {
  ini::IniFile document;
  if (!document.Load(data.setup_ini_path)) return false;
  // Starting from a copy keeps the fields that setup.ini does not supply, such as the paths and
  // the persistent identity.
  SetupData read = data;
  try {
    read_common(document.root, read);
    read_delayed_installation(document.root, read);
    read_parts(document.root, read);
    read_fallback_sections(document.root, read);
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
  data = std::move(read);
  return true;
}

bool ReadSetupIni(SetupData& data) {
  // The completion works on the caller's record itself, so it must not run after a failed read.
  if (!ReadSetupIniCurrentLayout(data)) return false;
  complete_build_numbers(data);
  return true;
}

}  // namespace qel::kalvik
