/*
 * Works out where the older layer keeps its folders and settings and writes the answers into the
 * caller's legacy_configuration. ResolveFolders drives the work: the temp folder first, then the
 * program and data folders, then the settings file and data sub-folders, which build on the data
 * folder. Each lookup goes through ResolveFolder, which tries the registry value and then the
 * defaults, with CheckFolder as judge. Fields that are already filled are kept. Registry and disk
 * probes of the resolution go through g_system, a table of functions that can be swapped. The
 * settings switch and the security decision are cached in globals until they are explicitly reset.
 */
#include "root/legacy/legacy_folders.h"

#include <atomic>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/legacy/legacy_config.h"
#include "root/legacy/legacy_files.h"
#include "root/legacy/legacy_paths.h"
#include "root/legacy/legacy_registry.h"
#include "root/nocase.h"

namespace qel::root {

namespace detail {
// Null while the library is stopped or when its allocation failed, so the caller must test it.
platform::CRITICAL_SECTION* decision_lock();  // legacy_library.cc
}  // namespace detail

namespace {

using namespace qel::platform;

// The further ini file of the product that always stays a file.
constexpr const wchar_t* kDefaultsIni = L"product.ini";

// The one-time decision whether security texts are applied to created folders.
enum class security_decision { undecided, apply, never };
std::atomic<security_decision> g_security_decision{security_decision::undecided};
HANDLE g_security_device = INVALID_HANDLE_VALUE;

// Whether the registry may hold the settings: -1 until read (once per process).
std::atomic<int> g_use_registry{-1};
// Only a hit is remembered: while the key is missing each call looks again, so a key created later
// is still noticed; once found, its removal is not.
std::atomic<bool> g_settings_key_found{false};

// Two overloads with one name let machine_value choose the string or DWORD reader from the type of
// its output pointer.
std::uint32_t query(HKEY key, const wchar_t* name, std::wstring* out) { return RegQueryString(key, name, out); }
std::uint32_t query(HKEY key, const wchar_t* name, std::uint32_t* out) { return RegQueryDword(key, name, out); }

// A value under HKEY_LOCAL_MACHINE, read with KEY_READ in the 64-bit view.
template <typename T>
std::optional<T> machine_value(const std::wstring& key, const wchar_t* value_name) {
  HKEY handle = nullptr;
  if (RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, key.c_str(), KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS)
    return std::nullopt;
  // The key is closed before the code is examined, so a failed read does not leak the handle. A
  // value that exists but is empty comes back as an engaged optional, unlike a missing one.
  T value{};
  const std::uint32_t code = query(handle, value_name, &value);
  RegCloseKey(handle);
  return code == ERROR_SUCCESS ? std::optional<T>(std::move(value)) : std::nullopt;
}

detail::legacy_system real_system() {
  detail::legacy_system s;
  s.machine_string = [](const std::wstring& key, const wchar_t* value) {
    return machine_value<std::wstring>(key, value);
  };
  s.machine_dword = [](const std::wstring& key, const wchar_t* value) {
    return machine_value<std::uint32_t>(key, value);
  };
  s.machine_key_exists = [](const std::wstring& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, key.c_str(), KEY_READ | KEY_WOW64_64KEY, &handle) !=
        ERROR_SUCCESS)
      return false;
    RegCloseKey(handle);
    return true;
  };
  // Whatever exists without the directory attribute counts as a file, and a failed attribute query
  // counts as missing, whatever the cause.
  s.path_kind = [](const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
  };
  s.create_directory = [](const std::wstring& path, std::uint32_t* code) {
    *code = CreateFolder(path.c_str(), nullptr);
    return *code == ERROR_SUCCESS;
  };
  // The function type has no room for an error code, so a failure is reported as an empty path.
  s.executable_path = [] {
    std::wstring path;
    return GetModulePath(nullptr, true, &path) == ERROR_SUCCESS ? path : std::wstring();
  };
  s.current_folder = [] {
    std::wstring folder;
    return GetCurrentFolder(&folder) == ERROR_SUCCESS ? folder : std::wstring();
  };
  return s;
}

// Shared by the whole process and read without a lock, so members should be replaced only while
// nothing is being resolved.
detail::legacy_system g_system = real_system();

std::wstring trim_trailing_blanks(std::wstring text) {
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' || text.back() == L'\n'))
    text.pop_back();
  return text;
}

std::wstring joined(std::wstring folder, std::wstring_view name) {
  AppendPath(folder, name);
  return folder;
}

// Falls back to the first brand record field by field: a detected brand with an empty word can
// still supply its own ini name, and the other way round.
std::wstring brand_word() {
  const brand_record b = detected_brand();
  return b.word.empty() ? brand(0).word : b.word;
}

std::wstring settings_ini_name() {
  const brand_record b = detected_brand();
  return b.ini_name.empty() ? brand(0).ini_name : b.ini_name;
}

// The product key, or its "Oem" sub-key for an Oem name.
std::wstring configuration_key(const legacy_configuration& c) {
  return c.oem_name.empty() ? c.product_key : c.product_key + L"\\Oem\\" + c.oem_name;
}

// The folder of the running program: its path without the last component.
std::wstring program_image_folder() {
  std::wstring folder = g_system.executable_path();
  if (RemoveLastPathComponent(folder) != ERROR_SUCCESS) folder.clear();
  return folder;
}

// With an empty default and no sub-folder name, ResolveFolder returns the registry value unchecked
// or nothing. Only the environment route below also sets temp_base.
void resolve_temp_folder(legacy_configuration& c, const std::wstring& key) {
  if (!c.temp_folder.empty()) return;
  c.temp_folder = ResolveFolder(L"TempFolder", key, L"", nullptr, nullptr, 0, nullptr);
  if (!c.temp_folder.empty()) return;
  std::wstring base;
  // A variable that is set but empty counts as missing, so the order is TEMP, TMP, current folder.
  // With TEMP at /tmp/t and the brand word "bexal" the result is /tmp/t/_bexal_.
  if (GetEnvVar(L"TEMP", &base) != ERROR_SUCCESS || base.empty())
    if (GetEnvVar(L"TMP", &base) != ERROR_SUCCESS || base.empty()) base = g_system.current_folder();
  AppendPath(base, L"_" + brand_word() + L"_");
  g_system.path_kind(base);  // probed; the folder is kept whether it exists or not
  c.temp_folder = base;
  c.temp_base = base;
}

// One row for each field to fill. A null subfolder means that a registry value is accepted without
// a check and that no path is made up when nothing is found.
struct data_subfolder {
  std::wstring legacy_configuration::*field;
  const wchar_t* value_name;
  const wchar_t* subfolder;
  const wchar_t* security;
};

// System and administrators get full access and built-in users may read; P keeps entries of the
// parent folder from being inherited.
constexpr const wchar_t* kOwnersOnly = L"O:BAG:BAD:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)(A;CIOI;FR;;;BU)";
// Without P the inherited entries stay, and this one adds writing and deleting of children for
// built-in users.
constexpr const wchar_t* kUsersMayWrite = L"O:BAG:BAD:(A;CIOI;DTFW;;;BU)";

const data_subfolder kDataSubfolders[] = {
    {&legacy_configuration::journal_folder, L"JournalFolder", L"journal", kOwnersOnly},
    {&legacy_configuration::log_folder, L"LogFolder", L"log", kUsersMayWrite},
    {&legacy_configuration::report_folder, L"ReportFolder", L"report", kOwnersOnly},
    {&legacy_configuration::licence_file, L"LicenseFile", nullptr, nullptr},
    {&legacy_configuration::certificate_file, L"CertificateFile", nullptr, nullptr},
    {&legacy_configuration::chest_folder, L"ChestFolder", L"chest", kOwnersOnly},
    {&legacy_configuration::moved_folder, L"MovedFolder", L"moved", kOwnersOnly},
    {&legacy_configuration::firewall_folder, L"FwDataFolder", L"fw", kOwnersOnly},
};

// The product's journal tracker decides, once, whether security texts are applied.
bool security_texts_apply() {
  if (g_security_decision.load() == security_decision::undecided) {
    CRITICAL_SECTION* lock = detail::decision_lock();
    if (lock != nullptr) EnterCriticalSection(lock);
    if (g_security_decision.load() == security_decision::undecided) {
      g_security_device = OpenDevice(L"\\\\.\\" + FormatDeviceName(L"USNTracker"), GENERIC_READ, 0, OPEN_EXISTING, 0);
      g_security_decision =
          g_security_device != INVALID_HANDLE_VALUE ? security_decision::apply : security_decision::never;
    }
    if (lock != nullptr) LeaveCriticalSection(lock);
  }
  return g_security_decision.load() == security_decision::apply;
}

}  // namespace

int CreateFolderWithSddl(const std::wstring& folder, const wchar_t* security) {
  // Applying a text would convert it to a descriptor of at most 2,048 bytes; the deciding
  // device never exists here, so folders are created with the default permissions.
  if (security != nullptr) security_texts_apply();
  std::uint32_t code = ERROR_SUCCESS;
  if (g_system.create_directory(folder, &code)) return 1;
  return code == ERROR_ALREADY_EXISTS ? -1 : 0;
}

// For a positive count the folder itself is not probed, only the named files, and null entries are
// skipped. For a negative count the result of the creation is ignored and a second probe decides,
// so a folder that someone else created in the meantime also passes.
bool CheckFolder(const std::wstring& folder, const wchar_t* const* names, int count, const wchar_t* security) {
  if (count > 0) {
    for (int i = 0; i < count; ++i)
      if (names[i] != nullptr && g_system.path_kind(joined(folder, names[i])) != 1) return false;
    return true;
  }
  if (g_system.path_kind(folder) == 2) return true;
  if (count == 0) return false;
  CreateFolderWithSddl(folder, security);
  return g_system.path_kind(folder) == 2;
}

std::wstring ResolveFolder(const wchar_t* value_name, const std::wstring& key, const std::wstring& default_folder,
                           const wchar_t* subfolder, const wchar_t* const* names, int count, const wchar_t* security) {
  if (auto value = g_system.machine_string(key, value_name)) {
    std::wstring folder = trim_trailing_blanks(*value);
    if (!folder.empty()) {
      NormalizeFolderPath(folder);
      // A null subfolder skips the check, while an empty one still demands it; ResolveFolders
      // passes L"" for the program folder for that reason.
      if (subfolder == nullptr || CheckFolder(folder, names, count, security)) return folder;
    }
  }
  if (default_folder.empty()) return {};
  if (subfolder != nullptr) {
    std::wstring candidate = joined(default_folder, subfolder);
    NormalizeFolderPath(candidate);
    if (CheckFolder(candidate, names, count, security)) return candidate;
  }
  // The default folder gets no security text, which belongs to the sub-folder.
  if (CheckFolder(default_folder, names, count, nullptr)) return default_folder;
  return {};
}

void ResolveDataSubfolders(legacy_configuration& c, const std::wstring& key) {
  for (const auto& row : kDataSubfolders) {
    std::wstring& field = c.*row.field;
    if (!field.empty()) continue;
    // Existence only (count 0): nothing is created, so the row's security text has no effect.
    field = ResolveFolder(row.value_name, key, c.data_folder, row.subfolder, nullptr, 0, row.security);
    // Reached only when the data folder does not exist either, because ResolveFolder otherwise
    // returns the data folder itself. With /opt/none/DATA missing, the journal folder becomes
    // /opt/none/DATA/journal, a path not yet on disk.
    if (field.empty() && row.subfolder != nullptr && !c.data_folder.empty())
      field = joined(c.data_folder, row.subfolder);
  }
  if (!c.journal_folder.empty()) {
    // Four bytes is the longest UTF-8 sequence for one character, plus one for a terminator:
    // /srv/data/journal has 17 characters, so 69 bytes are reserved and then cut to those written.
    // A failed conversion leaves the text empty.
    std::string utf8(c.journal_folder.size() * 4 + 1, '\0');
    std::size_t written = 0;
    if (ToUtf8(c.journal_folder, utf8.data(), utf8.size(), &written) == ERROR_SUCCESS)
      utf8.resize(written);
    else
      utf8.clear();
    c.journal_folder_utf8 = utf8;
  }
}

void ResolveFolders(legacy_configuration& c) {
  const std::wstring key = configuration_key(c);
  resolve_temp_folder(c, key);
  const std::wstring image_folder = program_image_folder();
  if (c.program_folder.empty()) {
    const wchar_t* const names[] = {L"qelCmnOS.dll"};
    c.program_folder = ResolveFolder(L"ProgramFolder", key, image_folder, L"", names, 1, nullptr);
  }
  if (c.data_folder.empty()) {
    const std::wstring ini = settings_ini_name();
    const wchar_t* const names[] = {ini.c_str()};
    // With the settings in the registry there is no ini file to recognise the data folder by, so
    // its existence is enough. This must be asked while data_folder is still empty, which
    // GetSettingsLocation takes as "no folder to compare with".
    const int count = GetSettingsLocation(c).in_registry ? 0 : 1;
    c.data_folder = ResolveFolder(L"DataFolder", key, image_folder, L"data", names, count, nullptr);
  }
  // These fallbacks are not checked on disk. They come before the settings file and the
  // sub-folders because both are joined to data_folder.
  if (c.program_folder.empty()) c.program_folder = image_folder;
  if (c.data_folder.empty()) c.data_folder = joined(image_folder, L"DATA");
  if (c.settings_file.empty()) c.settings_file = joined(c.data_folder, settings_ini_name());
  ResolveDataSubfolders(c, key);
}

// Returns a registry key only if the switch is on, the file lies in the data folder, it is not the
// defaults ini and its key exists; in other cases the file name or path comes back. It uses
// product_key itself, without the Oem sub-key.
settings_location GetSettingsLocation(const legacy_configuration& c) {
  // The first caller's product key settles the switch for later calls, even those with a different
  // key.
  if (g_use_registry.load() < 0) {
    const auto use = g_system.machine_dword(c.product_key + L"\\properties", L"UseRegistry");
    g_use_registry = use.has_value() && *use != 0 ? 1 : 0;
  }
  const std::wstring candidate = c.settings_file.empty() ? settings_ini_name() : c.settings_file;
  settings_location result{candidate, false};
  std::wstring folder = candidate;
  const bool has_folder = RemoveLastPathComponent(folder) == ERROR_SUCCESS;
  const bool in_data_folder = c.data_folder.empty() || !has_folder || nocase::compare(folder, c.data_folder) == 0;
  if (g_use_registry.load() != 1 || !in_data_folder) return result;
  // Skips the folder and its separator: for /srv/data/extra.v2.ini the folder has 9 characters, so
  // the name starts at 10.
  const std::wstring name(candidate.substr(has_folder ? folder.size() + 1 : 0));
  if (nocase::compare(name, kDefaultsIni) == 0) return result;
  const bool main_settings = nocase::compare(name, settings_ini_name()) == 0;
  // Other files use their name up to the first dot, at most 64 characters: extra.v2.ini gives
  // "extra". A name without a dot makes find return npos, and the minimum turns that into 64.
  const std::wstring key =
      c.product_key + L"\\properties\\" +
      (main_settings ? std::wstring(L"settings") : name.substr(0, std::min<std::size_t>(name.find(L'.'), 64)));
  if ((main_settings && g_settings_key_found.load()) || g_system.machine_key_exists(key)) {
    if (main_settings) g_settings_key_found = true;
    result = {key, true};
  }
  return result;
}

std::uint32_t GetModulePath(HMODULE module, bool, std::wstring* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result that fills the first buffer may be cut off, so the call is repeated with room for
  // 32,768 characters. A path that only just fits is asked for twice, with the same result.
  if (length >= MAX_PATH - 1 || (length == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER)) {
    buffer.resize(32768);
    length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (length == 0 || length >= buffer.size()) return GetLastError();
  // *path is written only after the file is known to exist, so on an error the caller's string is
  // unchanged.
  std::wstring found(buffer.data(), length);
  if (GetFileAttributesW(found.c_str()) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  *path = std::move(found);
  return ERROR_SUCCESS;
}

std::wstring windows_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, not the length copied, so a
  // value of MAX_PATH or more must not be used as a length.
  return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

std::wstring system_windows_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

// Leaves the decision as it was; stop_library also calls forget_folder_security_decision, so that
// the next start opens the device anew.
void close_folder_security_device() {
  if (g_security_device != INVALID_HANDLE_VALUE) CloseHandle(g_security_device);
  g_security_device = INVALID_HANDLE_VALUE;
}

void forget_folder_security_decision() { g_security_decision = security_decision::undecided; }

namespace detail {
legacy_system& system_access() { return g_system; }
void reset_system_access() {
  // The cached switches go together with the functions, or answers from a replaced registry would
  // outlive it. The security decision is not touched.
  g_system = real_system();
  g_use_registry = -1;
  g_settings_key_found = false;
}
}  // namespace detail

}  // namespace qel::root
