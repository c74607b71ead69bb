/*
 * Works out which of four brands the running program belongs to and derives a registry key and
 * device names from the result. Detection compares the executable and library paths with each
 * brand's install folder, then falls back to the start of the file name. A found row is kept in
 * one atomic index for the process, while a failure leaves it at -1 and the next
 * GetProductRegistryKey call tries again. FormatDeviceName only reads that index, so before a
 * successful detection it works with an empty brand.
 */
#include "root/legacy/legacy_config.h"

#include <atomic>
#include <cwctype>

#include "platform/errhandlingapi.h"
#include "platform/winerror.h"
#include "root/legacy/legacy_folders.h"
#include "root/nocase.h"

namespace qel::root {
namespace {

using namespace qel::platform;

// Row 0 is the maker's own brand and the default; rows 1 to 3 are its sibling brands.
constexpr brand_row kBrands[kBrandRows] = {
    {L"Software\\BEXAL Software\\Bexal", L"ProgramFolder", L"qel", L"bexal", L"bexal5.ini", L"bxl"},
    {L"Software\\BEXAL Software\\Orbis", L"ProgramFolder", L"orb", L"orbis", L"orbis5.ini", L"orbs"},
    {L"Software\\BEXAL Software\\Kestrel", L"ProgramFolder", L"kst", L"kestrel", L"kestrel5.ini", L"kes"},
    {L"Software\\BEXAL Software\\Lumen", L"ProgramFolder", L"lmn", L"lumen", L"lumen5.ini", L"lum"},
};

// The row found, published with an exchange; -1 while none was found.
std::atomic<int> g_brand_row{-1};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool starts_with_no_case(std::wstring_view text, std::wstring_view start) {
  return text.size() >= start.size() && nocase::compare(text.substr(0, start.size()), start) == 0;
}

// The folder contains the path: a case-insensitive prefix followed by a separator there (or
// the folder ends with one).
bool folder_contains(std::wstring_view folder, std::wstring_view path) {
  // The separator test stops a folder C:\App from claiming C:\Apple\x.exe, while C:\App\x.exe
  // matches. An empty folder would be a prefix of everything and is refused.
  if (folder.empty() || !starts_with_no_case(path, folder)) return false;
  return is_separator(folder.back()) || (path.size() > folder.size() && is_separator(path[folder.size()]));
}

int match_by_folder(const detail::brand_inputs& inputs, const std::wstring& path) {
  if (path.empty() || !inputs.install_folder) return -1;
  for (int row = 0; row < kBrandRows; ++row) {
    const auto folder = inputs.install_folder(row);
    // A row without an install folder value is skipped, and the lowest matching row wins.
    if (folder && folder_contains(*folder, path)) return row;
  }
  return -1;
}

std::wstring_view file_name_of(std::wstring_view path) {
  const std::size_t last = path.find_last_of(L"\\/");
  return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

// Rows in the order 1, 0, 2, 3: their prefix, brand word or short form begins the file name.
int match_by_file_name(std::wstring_view path) {
  const std::wstring_view name = file_name_of(path);
  // A path that is empty or ends in a separator has no file name to match.
  if (name.empty()) return -1;
  for (const int row : {1, 0, 2, 3}) {
    const brand_row& b = kBrands[row];
    for (const wchar_t* word : {b.prefix, b.word, b.short_form})
      if (starts_with_no_case(name, word)) return row;
  }
  return -1;
}

}  // namespace

// A row outside the table, including the -1 of a missing detection, yields row 0.
const brand_row& brand(int row) { return kBrands[row >= 0 && row < kBrandRows ? row : 0]; }

brand_record detected_brand() {
  // Loaded once, so the index and all texts come from the same row even if another thread
  // publishes one meanwhile.
  const int row = g_brand_row.load();
  if (row < 0) return {};
  return {row, kBrands[row].prefix, kBrands[row].word, kBrands[row].ini_name};
}

std::uint32_t GetProductRegistryKey(wchar_t* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  // Threads may run detection at the same time; each publishes a complete index, so no lock is
  // needed.
  if (g_brand_row.load() < 0) detail::detect_brand_from(detail::current_brand_inputs());
  const std::wstring_view key = brand(g_brand_row.load()).product_key;
  // The terminator counts towards the limit: a 30-character key needs a size of 31, and no key
  // above 255 characters fits.
  if (key.size() + 1 > std::min<std::size_t>(size, 256)) return ERROR_INSUFFICIENT_BUFFER;
  key.copy(buffer, key.size());
  buffer[key.size()] = L'\0';
  return ERROR_SUCCESS;
}

std::wstring FormatDeviceName(std::wstring_view name) { return detail::format_device_name(name, detected_brand()); }

platform::HANDLE OpenDevice(const std::wstring&, platform::DWORD, platform::DWORD, platform::DWORD, platform::DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

namespace detail {

// Install folders are tried for both paths before any file name, so a renamed executable inside a
// brand's folder is still matched by its location.
int match_brand(const brand_inputs& inputs) {
  int row = match_by_folder(inputs, inputs.executable_path);
  if (row < 0) row = match_by_folder(inputs, inputs.library_path);
  if (row < 0) row = match_by_file_name(inputs.executable_path);
  if (row < 0) row = match_by_file_name(inputs.library_path);
  return row;
}

void detect_brand_from(const brand_inputs& inputs) {
  const int row = match_brand(inputs);
  // Only a match is stored, so a failed run cannot erase a row found earlier.
  if (row >= 0) g_brand_row.exchange(row);
}

#if QEL_TEST_HOOKS
void forget_brand() { g_brand_row.store(-1); }
#endif  // QEL_TEST_HOOKS

// Swaps a leading qel for the brand's prefix in the same letter case. With prefix orb, \\.\qelSP
// becomes \\.\orbSP, QelSP becomes OrbSP and QELSP becomes ORBSP.
std::wstring format_device_name(std::wstring_view name, const brand_record& brand) {
  std::wstring out;
  if (name.size() >= 4 && is_separator(name[0]) && is_separator(name[1]) && (name[2] == L'.' || name[2] == L'?') &&
      is_separator(name[3])) {
    out.assign(name.substr(0, 4));
    name.remove_prefix(4);
  }
  if (!starts_with_no_case(name, L"qel")) {
    // Names without qel get the brand's prefix in front, so Disk becomes orbDisk; with an empty or
    // qel prefix they stay unchanged.
    if (!brand.prefix.empty() && brand.prefix != L"qel") out += brand.prefix;
    return out.append(name);
  }
  std::wstring prefix = brand.prefix.empty() ? L"qel" : brand.prefix;
  if (std::iswupper(name[0])) {
    // Indexes 1 and 2 exist because the name has just matched three letters. A lower-case letter
    // there means only the first letter of the prefix is raised, otherwise all of it is.
    const bool some_lower = std::iswlower(name[1]) || std::iswlower(name[2]);
    for (std::size_t i = 0; i < (some_lower ? 1 : prefix.size()); ++i)
      prefix[i] = static_cast<wchar_t>(std::towupper(prefix[i]));
  }
  return out.append(prefix).append(name.substr(3));
}

}  // namespace detail
}  // namespace qel::root

namespace qel::root::detail {

// The library is linked into the program, so the module holding its code (which Windows finds
// with RtlPcToFileHeader, not exported by the layer) is the executable.
brand_inputs current_brand_inputs() {
  brand_inputs inputs;
  inputs.executable_path = system_access().executable_path();
  inputs.library_path = inputs.executable_path;
  // Reads the registry only when a row is asked for, so rows after the first match are not looked
  // up.
  inputs.install_folder = [](int row) {
    return system_access().machine_string(brand(row).product_key, brand(row).folder_value);
  };
  return inputs;
}

}  // namespace qel::root::detail
