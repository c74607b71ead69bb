#include "kalvik/installation_sources.h"

#include <mutex>
#include <string>
#include <utility>

#include "root/exceptions.h"

namespace qel::kalvik {
namespace {

// PROVISIONAL: see the header. A new-style fact that has no source yet.
[[noreturn]] void not_available(const char* what) {
  throw exceptions::error(std::string(what) + " is not available yet.");
}

InstallationSources default_sources() {
  InstallationSources s;
  s.installer_state = [] { return InstallerStateFacts{}; };
  s.installer_caches = [] { return InstallerCacheFacts{}; };
  s.volatile_flag_set = [](const std::wstring&) -> bool { not_available("The product's volatile flag"); };
  s.definitions_product_id = []() -> std::wstring { not_available("The definitions product id"); };
  s.product_edition = [](const std::wstring&) -> std::int32_t { not_available("The product edition"); };
  s.product_subedition = [](const std::wstring&) -> std::wstring { not_available("The product subedition"); };
  s.installed_product_version = [](const std::wstring&) -> ProductVersion {
    not_available("The installed product version");
  };
  s.running_product_version = [](const std::wstring&) -> ProductVersion {
    not_available("The running product version");
  };
  return s;
}

std::mutex& sources_lock() {
  static std::mutex lock;
  return lock;
}

InstallationSources& current() {
  static InstallationSources sources = default_sources();
  return sources;
}

template <typename F>
void keep_or_replace(F& target, F&& replacement) {
  if (replacement) target = std::move(replacement);
}

}  // namespace

const InstallationSources& installation_sources() {
  std::lock_guard guard(sources_lock());
  return current();
}

namespace testing {

void set_installation_sources(InstallationSources sources) {
  std::lock_guard guard(sources_lock());
  InstallationSources& s = current();
  s = default_sources();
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
  current() = default_sources();
}

}  // namespace testing
}  // namespace qel::kalvik
