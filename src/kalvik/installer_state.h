// The installer state of an old-style product: its folders from the registry, the content of
// setup.ini (restored from the registry backup "SetupIniBackup" when missing or damaged) and
// the persistent identity, with the process-wide cache that hands out copies while setup.ini
// keeps its last-write time; and the query whether an installer group is installed, for
// either product style.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalvik/setup_data.h"
#include "product/product_info.h"
#include "root/critical_section.h"

namespace qel::kalvik {

struct State {
  State() = default;
  State(const State&) = default;
  State& operator=(const State&) = default;
  virtual ~State() = default;

  std::wstring program_folder;
  std::wstring data_folder;
  std::wstring setup_folder;
  std::wstring browser_program_folder;  // "JZBProgramFolder"; empty without it
  std::wstring kalvik_dll_path;
  std::wstring kalvik_exe_path;
  std::wstring launcher_path;  // setup folder + new installer's directory + launcher
  SetupData setup;
};

// True with the state filled from the cache or freshly built; false when none could be built.
// Throws qel::exceptions::fatal when the running product has no registry key.
bool GetInstallerState(State& state);
// The build behind the cache: folders, setup.ini (restored from the backup when needed), paths.
bool BuildInstallerState(State& state);
// The first candidate key (default view, then the 32-bit view) that names the program folder
// (and the data folder where the candidate has one).
bool FindInstallFolders(std::wstring& program_folder, std::wstring& data_folder, std::wstring& setup_folder,
                        std::wstring& browser_folder);

// Whether the group is installed: from setup.ini for an old-style product, from the product's
// vantrel.ini for a new-style one ("dfq_defs_boot" from the definitions product's).
bool IsGroupInstalled(const std::wstring& group);
// The same query under its other name.
bool IsComponentInstalled(const std::wstring& group);

namespace detail {

// One registry key that may hold the product's folders; a null data value reads none.
struct FolderCandidate {
  std::wstring key;
  const wchar_t* program_value;
  const wchar_t* data_value;
};
// The product key (left out when empty), then for brand 1 the legacy keys.
std::vector<FolderCandidate> install_folder_candidates(std::uint32_t brand, const std::wstring& product_key);
bool find_install_folders(const std::vector<FolderCandidate>& candidates, std::wstring& program_folder,
                          std::wstring& data_folder, std::wstring& setup_folder, std::wstring& browser_folder);
// Whether the state must be restored from the backup: not read, or without edition, product
// id, or a "program" component with groups and a valid current part.
bool needs_restore(const SetupData& setup, bool read_ok);
bool is_group_installed(const product::ProductInfo& running, const std::wstring& group);

// The freshness check of the installer's caches: whether the file's last-write time is later
// than `recorded`, which then takes the time read (also an earlier one). Nothing, and nothing
// recorded, when the file's attributes cannot be read.
std::optional<bool> written_since(const std::wstring& path, std::uint64_t& recorded);

// The cache of the last good state: copies are handed out until setup.ini's last-write time
// moves forward. The first build leaves the recorded time at 0, so the call after it builds
// once more; a failed build keeps the held state and resets the recorded time.
class InstallerStateCache {
 public:
  explicit InstallerStateCache(std::function<bool(State&)> build) : build_(std::move(build)) {}
  bool Get(State& state);

 private:
  threading::critical_section lock_;
  std::function<bool(State&)> build_;
  std::optional<State> cached_;
  std::wstring setup_ini_path_;
  std::uint64_t recorded_write_time_ = 0;
};

}  // namespace detail
}  // namespace qel::kalvik
