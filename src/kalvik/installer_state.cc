/*
 * Builds the installer state from the registry and setup.ini, keeps the last good one and answers
 * group queries from it. A walk over candidate registry keys yields the folders; the build then
 * reads setup.ini from the setup folder, writes it back from a registry backup when it is missing
 * or incomplete, and derives the file paths. GetInstallerState goes through one process-wide
 * cache, which runs the build under its lock and gives each caller a copy. For new-style products
 * the group query bypasses this state.
 */
#include "kalvik/installer_state.h"

#include <mutex>

#include "kalvik/paths.h"
#include "kalvik/product_files.h"
#include "kalvik/setup_ini.h"
#include "platform/fileapi.h"
#include "platform/winreg.h"
#include "product/brands.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/paths.h"
#include "root/registry.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

constexpr std::uint32_t kLegacyBrand = 1;

// One candidate in one view; a registry error (key or value missing, wrong type, denied) ends
// it before the setup and browser folders are read.
bool read_candidate(const detail::FolderCandidate& candidate, std::uint32_t view, std::wstring& program_folder,
                    std::wstring& data_folder, std::wstring& setup_folder, std::wstring& browser_folder) {
  // The outputs are written as the values arrive, so program_folder may have changed even when
  // false is returned; callers may rely on them only after true.
  try {
    const registry::opened_key key =
        registry::open_key(registry::key_location(p::HKEY_LOCAL_MACHINE, candidate.key, view), p::KEY_QUERY_VALUE);
    program_folder = registry::get_string(registry::borrow(key), candidate.program_value);
    if (candidate.data_value != nullptr)
      data_folder = registry::get_string(registry::borrow(key), candidate.data_value);
    // A missing SetupFolder is no failure: with the program folder /opt/qx it becomes
    // /opt/qx/setup.
    if (!registry::try_get_string(registry::borrow(key), L"SetupFolder", setup_folder))
      setup_folder = JoinPath(program_folder, L"setup");
    registry::try_get_string(registry::borrow(key), L"JZBProgramFolder", browser_folder);
    return true;
  } catch (const registry::exceptions::registry_error&) {
    return false;
  }
}

// Mended: the backup is written to a new file beside setup.ini and renamed over it, so a
// failure never leaves a half-written setup.ini and a link at its name is never followed.
void restore_setup_ini(const std::wstring& path) {
  const registry::opened_key key =
      registry::open_key(registry::key_location(p::HKEY_LOCAL_MACHINE, GetProductRegistryKey()), p::KEY_QUERY_VALUE);
  const registry::raw_value_view backup = registry::query_raw_value(key, L"SetupIniBackup");
  // The raw query reports whatever type the value has, so the type is checked before its bytes
  // become a file.
  if (backup.type != p::REG_BINARY)
    throw registry::exceptions::bad_type_queried(L"SetupIniBackup", p::REG_BINARY, backup.type);
  files::create_directories(files::get_parent_directory(path));  // a missing folder shows in the write
  files::replace_file_content(path, backup.data.data(), backup.data.size());
}

detail::InstallerStateCache& process_cache() {
  // The language makes the static once, even when threads race to the first call.
  // BuildInstallerState runs under the cache's lock and so must not call GetInstallerState.
  static detail::InstallerStateCache cache(BuildInstallerState);
  return cache;
}

}  // namespace

namespace detail {

std::vector<FolderCandidate> install_folder_candidates(std::uint32_t brand, const std::wstring& product_key) {
  std::vector<FolderCandidate> candidates;
  if (!product_key.empty()) candidates.push_back({product_key, L"ProgramFolder", L"DataFolder"});
  if (brand == kLegacyBrand) {
    candidates.push_back({L"Software\\Velmora Software\\Bexal", L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\Velmora Software\\Bexal\\5.0", L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\Velmora Software\\Bexal\\4.0", L"Bexal4ProgramFolder", nullptr});
  }
  return candidates;
}

bool find_install_folders(const std::vector<FolderCandidate>& candidates, std::wstring& program_folder,
                          std::wstring& data_folder, std::wstring& setup_folder, std::wstring& browser_folder) {
  // The view is the outer loop: the whole list is tried in the default view before the 32-bit view
  // is touched, so a legacy key found there beats the product key of the 32-bit view. Brand 1 with
  // a product key makes up to eight attempts.
  for (std::uint32_t view : {0u, static_cast<std::uint32_t>(p::KEY_WOW64_32KEY)})
    for (const FolderCandidate& candidate : candidates)
      if (read_candidate(candidate, view, program_folder, data_folder, setup_folder, browser_folder)) return true;
  return false;
}

bool needs_restore(const SetupData& setup, bool read_ok) {
  if (!read_ok || setup.edition < 1 || setup.product_id.empty()) return true;
  const auto program = setup.components.find(L"program");
  if (program == setup.components.end() || program->second.groups.empty()) return true;
  const PartVersion& current = program->second.current;
  return current.name.empty() || current.version == 0xFFFFFFFF;
}

bool is_group_installed(const product::ProductInfo& running, const std::wstring& group) {
  if (running.vantrel_enabled) {
    if (group == L"dfq_defs_boot") return IsProductGroupEnabled(definitions_product_id(running), group);
    return IsProductGroupEnabled(running.product_id, group);
  }
  State state;
  // False covers both a group that is not installed and a state that could not be built.
  return GetInstallerState(state) && state.setup.HasInstalledGroup(group);
}

std::optional<bool> written_since(const std::wstring& path, std::uint64_t& recorded) {
  p::WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &facts)) return std::nullopt;
  const std::uint64_t write_time = p::filetime_to_u64(facts.ftLastWriteTime);
  // Compared before recorded is overwritten. With 1000 recorded, a file time of 500 gives false
  // and records 500, after which 1000 gives true; an equal time gives false.
  const bool later = write_time > recorded;
  recorded = write_time;
  return later;
}

bool InstallerStateCache::Get(State& state) {
  // The lock spans the check and the build, so callers arriving during a successful build wait and
  // then find the new time recorded instead of building again.
  std::lock_guard guard(lock_);
  if (cached_) {
    // The path comes from the held state, so a setup folder changed in the registry is noticed
    // only after the setup.ini in the old folder gets newer.
    setup_ini_path_ = files::combine_path(cached_->setup_folder, L"setup.ini");
    // A setup.ini that vanished keeps the held state: nothing newer can be read from it.
    if (written_since(setup_ini_path_, recorded_write_time_) != true) {
      state = *cached_;
      return true;
    }
  }
  if (!build_(state)) {
    // The check above has already stored the new time; without this reset the next call would see
    // nothing newer and serve the old state as current.
    recorded_write_time_ = 0;
    return false;
  }
  if (cached_)
    *cached_ = state;
  else
    cached_.emplace(state);
  return true;
}

}  // namespace detail

bool FindInstallFolders(std::wstring& program_folder, std::wstring& data_folder, std::wstring& setup_folder,
                        std::wstring& browser_folder) {
  const product::ProductInfo& running = product::get_product_info();
  std::wstring product_key = GetProductRegistryKey();
  if (product_key.empty())
    product_key = ComputeProductRegistryKey(product::make_product_id(running.brand, 0), running.module_id);
  return detail::find_install_folders(detail::install_folder_candidates(running.brand, product_key), program_folder,
                                      data_folder, setup_folder, browser_folder);
}

bool BuildInstallerState(State& state) {
  // This stands outside the try below: an exception for a product without a registry key reaches
  // the caller, whereas a failed restore ends as false.
  if (!FindInstallFolders(state.program_folder, state.data_folder, state.setup_folder, state.browser_program_folder))
    return false;
  state.kalvik_dll_path = JoinPath(state.setup_folder, L"Kalvik.dll");
  state.kalvik_exe_path = JoinPath(state.setup_folder, L"kalvik.exe");
  const std::wstring restore_path = JoinPath(state.setup_folder, L"setup.ini");
  state.setup.SetLocation(state.setup_folder);
  bool ok = ReadSetupIni(state.setup);
  try {
    // A setup.ini that can be read but lacks a required entry needs the backup too. There is one
    // attempt: after the restore the result of the read alone decides.
    if (detail::needs_restore(state.setup, ok)) {
      restore_setup_ini(restore_path);
      ok = ReadSetupIni(state.setup);
    }
    if (ok)
      state.launcher_path = root::path_join(root::path_join(state.setup_folder, state.setup.new_installer.directory),
                                            state.setup.new_installer.launcher);
  } catch (const exceptions::detail::base&) {
    ok = false;
  }
  return ok;
}

bool GetInstallerState(State& state) { return process_cache().Get(state); }

bool IsGroupInstalled(const std::wstring& group) {
  return detail::is_group_installed(product::get_product_info(), group);
}

bool IsComponentInstalled(const std::wstring& group) { return IsGroupInstalled(group); }

}  // namespace qel::kalvik
