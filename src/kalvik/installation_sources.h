// Where the installation summary (installation_info.h) takes the facts that the installer's own
// records hold: the installer state and its ini caches for old-style products, the product
// version files and volatile flags of the in-house component for new-style ones. Each source is
// a function so that tests can give their own facts; the defaults read the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalvik/product_files.h"
#include "qel_test_hooks.h"

namespace qel::kalvik {

// What the summary reads of the installer state of an old-style product.
struct InstallerStateFacts {
  bool ok = false;               // whether the installer state could be read
  std::wstring persistent_guid;  // read when the state is constructed, so also when !ok
  std::wstring program_folder;
  std::wstring setup_folder;
  std::wstring data_folder;
  std::wstring browser_program_folder;
  std::wstring guid;
  std::wstring build_id;
  std::wstring cookie;
  std::wstring psh;
  std::wstring gacid;
  std::vector<std::uint32_t> previous_editions;
  std::int32_t edition = -1;
  std::int32_t real_edition = -1;
  std::wstring subedition;
  bool debug = false;
  bool delayed_install_needed = false;
  // The packed `version` of the current part of the "program" component, when there is one.
  std::optional<std::uint32_t> program_version;
  // The packed `version` of the current part of the "dfq" component; 0 when there is none.
  std::uint32_t definitions_version = 0;
};

// What the summary reads of the installer's ini caches (a missing file gives the defaults).
struct InstallerCacheFacts {
  std::wstring servers_def_path;
  std::wstring version_type = L"Release";  // servers.def [servers] "VersionType"
  std::wstring definitions_latest;         // definitions ini [Definitions] "Latest"
  std::int32_t pushpin_state = 0;          // Stats.ini [PushPin] "State"
  std::wstring last_program_url;           // Stats.ini [Urls] "LastPgmUrl"
  std::wstring last_definitions_url;       // Stats.ini [Urls] "LastDfqUrl"
};

struct InstallationSources {
  std::function<InstallerStateFacts()> installer_state;
  std::function<InstallerCacheFacts()> installer_caches;
  // The product's volatile flag with the empty value name (its pending reboot).
  std::function<bool(const std::wstring& product_id)> volatile_flag_set;
  std::function<std::wstring()> definitions_product_id;
  std::function<std::int32_t(const std::wstring& product_id)> product_edition;
  std::function<std::wstring(const std::wstring& product_id)> product_subedition;
  // The version in the product-info file of the product's common files folder.
  std::function<ProductInfoVersion(const std::wstring& common_files_folder)> installed_product_version;
  std::function<ProductInfoVersion(const std::wstring& product_id)> running_product_version;
};

// The sources in use (the defaults unless a test replaced them).
const InstallationSources& installation_sources();

#if QEL_TEST_HOOKS
namespace testing {
// Replaces the sources; an empty member keeps the default.
void set_installation_sources(InstallationSources sources);
void restore_installation_sources();
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::kalvik
