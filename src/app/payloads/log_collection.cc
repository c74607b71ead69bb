/*
 * Builds the list of files for a bug report payload, then cuts it down with the user's filters.
 * CollectLogFiles gathers entries from the folders and names held in Globals, so those settings
 * must be in place before the call, and adds registry settings rendered as text held in memory.
 * Filtering runs last because it has to see every entry, whatever its source. UseRegistry decides
 * whether there are registry dumps at all; for each store, DumpRegistryStore opens the key,
 * ExportRegistryKey walks it recursively and ReadRegistryValue converts the single values.
 */
#include "app/payloads/log_collection.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "app/content_match.h"
#include "app/globals.h"
#include "app/payloads/report_texts.h"
#include "app/wildcards.h"
#include "kalvik/installation_info.h"
#include "kalvik/installer_state.h"
#include "kalvik/paths.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/winreg.h"
#include "product/brands.h"
#include "product/product_info.h"
#include "root/exceptions.h"
#include "root/file_errors.h"
#include "root/text.h"
#include "storage/process_storage.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "3E9A51C2")
namespace p = qel::platform;

constexpr std::uint32_t log_kind = 2;
constexpr const char* use_registry_entry = "qel::settings_wz::UseRegistry";

void log_error(const std::exception& e, const char* text, const log::LogSite& site) {
  log::LogException(log::level::error, site, e, text);
}

// Trace files the product leaves behind are removed once they were sent.
bool delete_after_submit(const std::wstring& path) {
  // The second test looks at the whole path, so an .etl file also qualifies when only its folder
  // name contains wpr_record_.
  return product::ends_with(path, L".taskperflog.gz") ||
         (product::ends_with(path, L".etl") && path.find(L"wpr_record_") != std::wstring::npos);
}

// AddFile takes regular files only; what it leaves out is named in the log, unless the name
// does not exist at all (most setup files are absent from most installations).
void add_file(Payload& payload, const std::wstring& path, bool delete_flag) {
  // Must be read before AddFile: an unchanged count afterwards is how a refused file is noticed.
  const std::size_t before = payload.files.size();
  payload.AddFile(log_kind, path, delete_flag, L"");
  if (payload.files.size() == before && platform::GetFileAttributesW(path.c_str()) != platform::INVALID_FILE_ATTRIBUTES)
    log::Stream(log::level::notice, QEL_SITE) << "Not collected (not a regular file): " << path;
}

// The delete_flag callback is asked once per listed file, so one folder can mix files to remove
// with files to keep.
void add_folder(Payload& payload, const std::wstring& folder, bool recursive,
                const std::function<bool(const std::wstring&)>& delete_flag) {
  for (const auto& record : ListFiles(folder, recursive, L"*", false))
    add_file(payload, record.path, delete_flag(record.path));
}

bool never(const std::wstring&) { return false; }

// The folder is worked out on first use and then kept. If that throws, the static stays
// uninitialised and the next call tries again, so callers must expect an exception here.
const std::wstring& subscriptions_folder() {
  static const std::wstring folder = kalvik::GetSubscriptionsDirectory(kalvik::GetCompanyDataDirectory());
  return folder;
}

std::wstring properties_key() { return kalvik::GetProductRegistryKey() + L"\\properties"; }

// Failure has two scopes: if the stores cannot be listed, no dump is added, while an error in one
// store is logged and costs only that store.
void add_registry_dumps(Payload& payload) {
  std::vector<std::wstring> stores;
  try {
    if (!UseRegistry()) return;
    stores = registry::enum_subkeys(registry::key_location(p::HKEY_LOCAL_MACHINE, properties_key()));
  } catch (const exceptions::error&) {
    return;
  }
  for (const std::wstring& store : stores) {
    try {
      std::vector<std::uint8_t> bytes;
      if (!DumpRegistryStore(store).Serialize(bytes)) throw exceptions::error(87, "Unable to render the registry dump");
      // The bytes are copied into the stream because the vector ends with this iteration, while
      // the payload entry lives on.
      auto stream = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()),
                                                         std::ios::in | std::ios::binary);
      payload.files.push_back(FileInfo{std::make_shared<PayloadString>(log_kind, store + L".ini", std::move(stream)),
                                       product::get_product_short_name(), false});
    } catch (const exceptions::error& e) {
      log::LogException(QEL_SITE, e);
    }
  }
}

// Only the letters A to Z change, as in the default locale.
std::wstring lower_ascii(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// The content filter searches the file on disk; a text made in memory has no file and cannot
// pass a non-empty filter.
bool content_passes(const FileInfo& file, const std::string& text) {
  // Has to come before the type check, so that registry dumps survive when no content filter is
  // set.
  if (text.empty()) return true;
  if (!dynamic_cast<const PayloadFile*>(file.content.get()))
    throw exceptions::error(2, L"No file to search for '{}'", file.content->name);
  return ContentContains(file.content->name, text);
}

// Works on everything in the payload, including entries that were there before collection started.
void filter_files(Payload& payload, const std::wstring& file_filter) {
  const auto masks = ParseWildcards(file_filter);
  const std::string& text = Globals::Instance().contentfilter;
  const auto keep = [&](const FileInfo& file) {
    const std::wstring name = lower_ascii(file.content->name);
    // The cheap name test goes first, so only files with a matching name are searched on disk.
    if (!MatchesWildcards(masks, name)) return false;
    try {
      return content_passes(file, text);
    } catch (const std::exception& e) {
      log::LogExceptionWide(QEL_SITE, e,
                            (L"Failed to search file '" + name + L"' for match.").c_str());
      // A file that could not be searched counts as not matching. Letting the exception out would
      // end the filtering and make CollectLogFiles drop the whole list.
      return false;
    }
  };
  // Kept entries move to the front and the tail is erased; their relative order may change. The
  // predicate runs once per entry, so no file is searched twice.
  const auto kept_end = std::partition(payload.files.begin(), payload.files.end(), keep);
  payload.files.erase(kept_end, payload.files.end());
}

void collect(Payload& payload, const std::wstring& file_filter) {
  const Globals& globals = Globals::Instance();
  for (const std::wstring& folder : globals.path) add_folder(payload, folder, !globals.noRecurse, delete_after_submit);
  add_folder(payload, globals.datapath, true, never);
  // Caught here so that a missing subscriptions folder costs only its own files. An error from the
  // folders above is not caught and empties the whole list.
  try {
    add_folder(payload, subscriptions_folder(), true, never);
  } catch (const exceptions::error& e) {
    log_error(e, "Failed to get subscriptions directory.", QEL_SITE);
  }
  for (const wchar_t* name : {L"setup.ini", L"stats.ini", L"config.def", L"servers.def", L"opm.def"})
    add_file(payload, kalvik::JoinPath(globals.configpath, name), false);
  add_registry_dumps(payload);
  filter_files(payload, file_filter);
}

}  // namespace

void CollectLogFiles(Payload& payload, const std::wstring& file_filter) {
  try {
    collect(payload, file_filter);
  } catch (const std::exception& e) {
    log_error(e, "Failed to generate log file list", QEL_SITE);
    // The user's filters decide what may leave the machine: when they cannot be applied,
    // nothing is sent rather than everything.
    payload.files.clear();
  }
}

// Sources are asked in order: a value in process storage, the stored registry value, then a
// decision from version and installed components. Only a positive decision is written back; a
// negative one is worked out again on the next call.
bool UseRegistry() {
  {
    process_storage::block& storage = process_storage::get_storage_block();
    // The lock covers the read through the found reference and is released before the slower
    // registry work.
    std::lock_guard guard(storage.lock);
    const auto& found = process_storage::find(use_registry_entry, typeid(bool).name());
    if (found.type != nullptr && found.value != nullptr) return *static_cast<const bool*>(found.value);
  }
  const registry::key_location key(p::HKEY_LOCAL_MACHINE, properties_key(), p::KEY_WOW64_64KEY);
  try {
    return registry::get_dword(key, L"UseRegistry") != 0;
  } catch (const registry::exceptions::registry_error&) {
  }
  std::uint32_t running = kalvik::kVersionNotAvailable;
  const bool has_version = kalvik::GetProgramVersions(nullptr, &running) && running != kalvik::kVersionNotAvailable;
  // The major version is in the top byte and the minor in the next: 0x14070000 gives 20 and 7,
  // which is new enough, while 0x14060000 gives 20 and 6, which is not.
  const std::uint32_t major = running >> 24, minor = (running >> 16) & 0xFF;
  const bool new_enough = has_version && (major > 20 || (major == 20 && minor >= 7));
  // An old or unknown version refuses only when this component is installed; otherwise the
  // registry is still chosen.
  if (!new_enough && kalvik::IsComponentInstalled(L"kvr_gen_core")) return false;
  try {
    const std::uint32_t one = 1;
    // True is returned only once the value is stored, so later calls read the same answer; a
    // failed write means false.
    registry::set_value(key, L"UseRegistry", &one, sizeof one, p::REG_DWORD);
    return true;
  } catch (const registry::exceptions::registry_error&) {
    return false;
  }
}

// A store without a key yields an empty document, whereas a missing product key throws.
ini::IniFile DumpRegistryStore(const std::wstring& name) {
  // Must stay open until the store is opened, since its handle is the root of that relative path.
  const registry::opened_key product = registry::open_local_machine_key(kalvik::GetProductRegistryKey());
  if (product.get() == nullptr) files::detail::throw_last_error("No product key");
  ini::IniFile document;
  document.clear();
  registry::opened_key store;
  try {
    store = registry::open_key(registry::key_location(product.get(), L"properties\\" + name, p::KEY_READ));
  } catch (const registry::exceptions::key_not_exists&) {
    return document;
  }
  ExportRegistryKey(store, document.root);
  return document;
}

// Each subkey becomes a section nested like the key: a\b ends up as section b inside section a.
// Values directly on the key passed in are not read, only those of its subkeys.
void ExportRegistryKey(const registry::opened_key& key, ini::IniFile::Node& section) {
  for (const std::wstring& child_name : registry::enum_subkeys(registry::borrow(key))) {
    ini::IniFile::Node& child_section = ini::IniFile::Node::get_or_create_section(section, child_name);
    const registry::opened_key child = registry::open_key(registry::key_location(key.get(), child_name, p::KEY_READ));
    for (const auto& entry : registry::enum_value_names(registry::borrow(child))) {
      // The try sits inside the loop so that one unreadable or unsupported value is skipped and
      // the rest of the key is still exported.
      try {
        if (const auto value = ReadRegistryValue(child, entry.name))
          child_section.values[entry.name] = settings_lite::to_wstring(*value);
      } catch (const exceptions::error&) {
      }
    }
    ExportRegistryKey(child, child_section);
  }
}

// The stored type is queried first because each type needs its own reader. Unlisted types throw,
// which ExportRegistryKey turns into a skipped value.
std::optional<settings_lite::Value> ReadRegistryValue(const registry::opened_key& key, const std::wstring& name) {
  switch (const std::uint32_t type = registry::get_value_type(registry::borrow(key), name)) {
    case p::REG_SZ:
      return settings_lite::Value(registry::get_string(registry::borrow(key), name));
    case p::REG_BINARY:
      return settings_lite::Value(registry::get_binary(registry::borrow(key), name));
    case p::REG_DWORD:
      return settings_lite::Value(registry::get_dword(registry::borrow(key), name));
    case p::REG_MULTI_SZ:
      return settings_lite::make_string_list_value(registry::key(key.get(), name).read_multi_string());
    case p::REG_QWORD:
      return settings_lite::make_uint64_value(registry::key(key.get(), name).query_qword());
    default:
      throw exceptions::error(50, L"Unsupported registry value type {} of '{}'", type, name);
  }
}

}  // namespace qel::bugreport
