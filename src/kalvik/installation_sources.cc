/*
 * Gathers the facts for the installation summary from the machine and keeps the table of functions
 * that deliver them. The old-style readers copy the installer state and the ini caches into plain
 * structs; the new-style entries mostly pass on to functions elsewhere. The table is built on
 * first use and handed out by reference. A mutex guards its creation and replacement, not the
 * calls made through it, so sources may be replaced only while no summary is running.
 */
#include "kalvik/installation_sources.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kalvik/ini_caches.h"
#include "kalvik/installer_state.h"
#include "kalvik/volatile_keys.h"
#include "root/ini.h"

namespace qel::kalvik {
namespace {

// The current part's version of an installer component, when the state lists the component.
std::optional<std::uint32_t> component_version(const SetupData& setup, const wchar_t* name) {
  const auto found = setup.components.find(name);
  // Keeps a component that is not listed apart from one whose version is 0.
  if (found == setup.components.end()) return std::nullopt;
  return found->second.current.version;
}

// Flattens the installer state into facts that own their values, since the state itself ends with
// this function.
InstallerStateFacts read_installer_state() {
  State state;
  InstallerStateFacts facts;
  facts.ok = GetInstallerState(state);
  // The state's constructor read the persistent identity, so it stands also without a state.
  facts.persistent_guid = state.setup.persistent_guid;
  // The other facts keep their defaults, so both editions stay -1.
  if (!facts.ok) return facts;
  facts.program_folder = state.program_folder;
  facts.setup_folder = state.setup_folder;
  facts.data_folder = state.data_folder;
  facts.browser_program_folder = state.browser_program_folder;
  const SetupData& setup = state.setup;
  facts.guid = setup.guid;
  facts.build_id = setup.build_id;
  facts.cookie = setup.cookie;
  facts.psh = setup.psh;
  facts.gacid = setup.gacid;
  facts.previous_editions = setup.previous_editions;
  facts.edition = setup.edition;
  facts.real_edition = setup.real_edition;
  facts.subedition = setup.subedition;
  facts.debug = setup.debug;
  facts.delayed_install_needed = setup.delayed_install_needed;
  facts.program_version = component_version(setup, L"program");
  // An absent "dfq" becomes 0, while an absent "program" above stays empty, because the summary
  // must report that one as not available.
  facts.definitions_version = component_version(setup, L"dfq").value_or(0);
  return facts;
}

// Gives the fallback when the section is missing. `document` must live until the value is copied
// out, because `node` points into its tree.
std::wstring text_of(IniCache& cache, const wchar_t* section, const wchar_t* key, const wchar_t* fallback) {
  const std::shared_ptr<ini::IniFile> document = cache.Get();
  const ini::IniFile::Node* node = ini::IniFile::Node::find_section(document->root, section, L".");
  return node ? ini::get_string_value(*node, key, fallback) : fallback;
}

// A missing section or key leaves the default, so the result needs no success flag.
InstallerCacheFacts read_installer_caches() {
  InstallerCacheFacts facts;
  facts.servers_def_path = servers_def_cache.GetPath();
  facts.version_type = text_of(servers_def_cache, L"servers", L"VersionType", L"Release");
  facts.definitions_latest = text_of(qeldefs_ini_cache, L"Definitions", L"Latest", L"");
  // Held in a variable so that the tree outlives `pushpin`.
  const std::shared_ptr<ini::IniFile> stats = stats_ini_cache.Get();
  if (const auto* pushpin = ini::IniFile::Node::find_section(stats->root, L"PushPin", L"."))
    facts.pushpin_state = ini::get_int_value(*pushpin, L"State", 0);
  facts.last_program_url = text_of(stats_ini_cache, L"Urls", L"LastPgmUrl", L"");
  facts.last_definitions_url = text_of(stats_ini_cache, L"Urls", L"LastDfqUrl", L"");
  return facts;
}

// Lambdas stand where a signature has to be adapted: a fixed second argument, or a folder first
// turned into the path of its product-info file.
InstallationSources default_installation_sources() {
  InstallationSources s;
  s.installer_state = read_installer_state;
  s.installer_caches = read_installer_caches;
  s.volatile_flag_set = [](const std::wstring& id) { return IsVolatileFlagSet(id, L""); };
  s.definitions_product_id = [] { return GetDefinitionsProductId(); };
  s.product_edition = GetProductEdition;
  s.product_subedition = GetProductSubEdition;
  s.installed_product_version = [](const std::wstring& folder) {
    return ReadProductInfoVersion(GetProductInfoPath(folder));
  };
  s.running_product_version = GetRunningProductVersion;
  return s;
}

// A local static is built on first use, so the order in which source files are initialized does
// not matter.
std::mutex& sources_lock() {
  static std::mutex lock;
  return lock;
}

// Callers hold sources_lock(), since the table can be assigned anew after it is built.
InstallationSources& current() {
  static InstallationSources sources = default_installation_sources();
  return sources;
}

// An empty std::function tests false and leaves the target alone. Both parameters share F, so the
// replacement has to be passed with std::move; an lvalue would not compile.
template <typename F>
void keep_or_replace(F& target, F&& replacement) {
  if (replacement) target = std::move(replacement);
}

}  // namespace

// The lock ends on return, but the reference stays valid because the table is replaced in place.
const InstallationSources& installation_sources() {
  std::lock_guard guard(sources_lock());
  return current();
}

#if QEL_TEST_HOOKS
namespace testing {

void set_installation_sources(InstallationSources sources) {
  std::lock_guard guard(sources_lock());
  InstallationSources& s = current();
  // Starts from the defaults each time, so replacements from an earlier call do not linger.
  s = default_installation_sources();
  keep_or_replace(s.installer_state, std::move(sources.installer_state));
  keep_or_replace(s.installer_caches, std::move(sources.installer_caches));
  keep_or_replace(s.volatile_flag_set, std::move(sources.volatile_flag_set));
  keep_or_replace(s.definitions_product_id, std::move(sources.definitions_product_id));
  keep_or_replace(s.product_edition, std::move(sources.product_edition));
  keep_or_replace(s.product_subedition, std::move(sources.product_subedition));
  keep_or_replace(s.installed_product_version, std::move(sources.installed_product_version));
  keep_or_replace(s.running_product_version, std::move(sources.running_product_version));
}

void restore_installation_sources() {
  std::lock_guard guard(sources_lock());
  current() = default_installation_sources();
}

}  // namespace testing
#endif  // QEL_TEST_HOOKS
}  // namespace qel::kalvik
