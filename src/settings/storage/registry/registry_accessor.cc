/*
 * Reads, writes, deletes and lists the values of one store kept in the registry: a section is a
 * subkey of the store key, a setting's key is a value name in it. Operations first take a shared
 * handle from openReadKey or openWriteKey, and most then start the watch thread if somebody
 * listens. Changes made through this object are handed to the detection and announced directly;
 * changes the detection reports arrive in onRegistryChanged. Both ways end in notifyChange. Failed
 * writes leave through failWrite, which logs the first of a run, and a later success ends that
 * run.
 */
#include "settings/storage/registry/registry_accessor.h"

#include <algorithm>
#include <chrono>

#include "log/log_client.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "settings/storage/registry/registry_paths.h"
#include "settings/storage/registry/registry_values.h"
#include "settings/storage/values/value_conversions.h"

#define QEL_SITE QEL_LOG_SITE("reg_access", "6D41B207")

namespace qel::settings_accessor {
namespace p = qel::platform;
using settings_lite::Value;

namespace {

constexpr std::chrono::milliseconds kSettleTime(250);
constexpr std::chrono::milliseconds kBatchTime(2500);

// A key below an open key, in the 64-bit view.
registry::key_location below(p::HKEY key, const std::wstring& subkey, std::uint32_t access = 0) {
  // The view flag is added to whatever access is asked for. Without it a 32-bit process could be
  // redirected to a different copy of the key than the one the store handle was opened in.
  return registry::key_location(key, subkey, access | p::KEY_WOW64_64KEY);
}

}  // namespace

// The watcher is built from root_, store_key_path_ and detection_, so those members must be
// declared before it. The callback captures this, which ties the detection to the object's
// address. No thread is started here; that waits for the first operation with a listener.
RegistryAccessor::RegistryAccessor(p::HKEY root, std::wstring store_key_path)
    : AccessorBase(kRead | kWrite),
      root_(root),
      store_key_path_(registry_paths::subkey_of(store_key_path)),
      detection_([this](const ChangeRecords& records) { onRegistryChanged(records); }),
      watcher_(kSettleTime, kBatchTime, root_, store_key_path_, detection_) {}

// The watch is told to end before the members go, because its reports pass through detection_ into
// this object.
RegistryAccessor::~RegistryAccessor() { watcher_.requestTermination(); }

// Returns null when the store key does not exist; other failures are thrown. Callers share
// ownership of the handle, so it stays open for them even if another thread replaces read_key_
// meanwhile.
RegistryAccessor::key_handle RegistryAccessor::openReadKey() {
  std::lock_guard lock(key_lock_);
  // A handle stays open after its key is deleted but can no longer be used, even if a key of the
  // same name is created again. Dropping it here makes the next step open the new key.
  if (read_key_ && !registry::key_exists(registry::borrow(*read_key_))) read_key_.reset();
  if (!read_key_) {
    try {
      read_key_ = std::make_shared<const registry::opened_key>(
          registry::open_key(registry::key_location(root_, store_key_path_, p::KEY_READ | p::KEY_WOW64_64KEY)));
    } catch (const registry::exceptions::key_not_exists&) {
      return nullptr;
    }
  }
  return read_key_;
}

// Creates the store key when it is missing, so unlike openReadKey it never returns null and
// callers use the result unchecked. Deletes come through here as well.
RegistryAccessor::key_handle RegistryAccessor::openWriteKey() {
  std::lock_guard lock(key_lock_);
  if (write_key_ && !registry::key_exists(registry::borrow(*write_key_))) write_key_.reset();
  if (!write_key_) {
    write_key_ = std::make_shared<const registry::opened_key>(registry::create_key(
        registry::key_location(root_, store_key_path_, p::KEY_WRITE | p::KEY_QUERY_VALUE | p::KEY_WOW64_64KEY)));
  }
  return write_key_;
}

// Called by the operations themselves, so a start that failed is tried again with the next one.
// The failure is logged and not thrown: a read or write must not fail because changes cannot be
// watched.
void RegistryAccessor::startWatcherIfNeeded() {
  if (!watching() || !listening() || store_key_path_.empty()) return;
  try {
    watcher_.startWatchThread();
  } catch (const exceptions::error& e) {
    log::LogException(log::level::error, QEL_SITE, e, "");
  }
}

// A missing store or section gives no value. Other errors, such as a value type that readValue
// does not handle, reach the caller.
std::optional<Value> RegistryAccessor::Read(std::wstring_view section, std::wstring_view key) {
  const key_handle store_key = openReadKey();
  if (!store_key) return std::nullopt;
  startWatcherIfNeeded();
  try {
    const registry::opened_key subkey =
        registry::key::reopen(below(store_key->get(), registry_paths::subkey_of(section)));
    return readValue(subkey, std::wstring(key));
  } catch (const registry::exceptions::key_not_exists&) {
    return std::nullopt;
  }
}

std::optional<Value> RegistryAccessor::readValue(const registry::opened_key& subkey, const std::wstring& name) {
  const registry::key value(subkey.get(), name);
  // The type is asked first and selects the query. Type and data are thus read in two steps,
  // between which another process may replace the value.
  switch (registry::get_value_type(registry::borrow(subkey), name)) {
    case p::REG_SZ:
      return Value(registry::get_string(registry::borrow(subkey), name));
    case p::REG_BINARY: {
      registry::raw_value_view raw = registry::query_raw_value(subkey, name);
      // The raw query returns whatever type it finds, so the type is checked again before the
      // bytes are taken as binary.
      if (raw.type != p::REG_BINARY) throw registry::exceptions::bad_type_queried(name, p::REG_BINARY, raw.type);
      return Value(std::move(raw.data));
    }
    case p::REG_DWORD:
      return Value(value.query_dword());
    case p::REG_MULTI_SZ:
      return settings_lite::make_string_list_value(value.read_multi_string());
    case p::REG_QWORD:
      return settings_lite::make_uint64_value(value.query_value());
    default:
      // Types without a case end here, REG_EXPAND_SZ for one.
      throw exceptions::error(static_cast<std::int32_t>(50));
  }
}

void RegistryAccessor::Write(std::wstring_view section, std::wstring_view key, const Value& value) {
  const key_handle store_key = openWriteKey();
  startWatcherIfNeeded();
  // Taken once, so that reading the old value and announcing the change follow the same answer
  // even if a listener comes or goes during the write.
  const bool notify = listening();
  std::optional<Value> old;
  if (notify) {
    try {
      // Has to happen before the value is set. It is read only for listeners, to tell added from
      // modified and to keep quiet about a write that changes nothing.
      old = Read(section, key);
    } catch (const exceptions::error&) {
      // An old value that cannot be read counts as none.
    }
  }
  const registry_data data = to_registry_data(value);
  const std::wstring subkey = registry_paths::subkey_of(section);
  const std::wstring name(key);
  try {
    registry::set_value(below(store_key->get(), subkey), name, data.bytes.data(),
                        static_cast<std::uint32_t>(data.bytes.size()), data.type);
  } catch (const registry::exceptions::registry_error& failure) {
    failWrite(failure, subkey, name);
  }
  write_failed_ = false;
  const Change::Record record{ChangeType::added, std::wstring(section), name, value};
  detection_.record_own_changes({record});
  // If the old value was 4 and 5 is written, modified is announced; with no old value, added; if
  // it was 5 already, nothing, although the write was made and recorded all the same.
  if (notify && !(old && settings_lite::equals(*old, value)))
    notifyChange({old ? ChangeType::modified : ChangeType::added, record.section, name, value});
}

void RegistryAccessor::DeleteSection(std::wstring_view section) {
  const key_handle store_key = openWriteKey();
  const std::wstring subkey = registry_paths::subkey_of(section);
  startWatcherIfNeeded();
  ChangeRecords records;
  // The names must be gathered before the delete, since nothing is left to list afterwards.
  // Without a listener the list stays empty and no removal is announced.
  if (listening()) collectRemovedValues(store_key->get(), subkey, records);
  try {
    registry::delete_key(below(store_key->get(), subkey), false);
  } catch (const registry::exceptions::registry_error& failure) {
    failWrite(failure, subkey, L"");
  }
  write_failed_ = false;
  detection_.record_own_changes(records);
  for (const Change::Record& record : records) notifyChange(record);
}

// Depth first, a key's values before its subkeys, every type.
void RegistryAccessor::collectRemovedValues(p::HKEY store_key, const std::wstring& subkey, ChangeRecords& records) {
  const registry::opened_key opened =
      registry::open_key(below(store_key, subkey, p::KEY_QUERY_VALUE | p::KEY_ENUMERATE_SUB_KEYS));
  const std::wstring section = registry_paths::section_of(subkey);
  // The removed data is not read: each record carries an empty Value. For a value x in A and y in
  // A\B, the records come as x, then y.
  for (const registry::ValueEntry& entry : registry::enum_value_names(registry::borrow(opened)))
    records.push_back({ChangeType::removed, section, entry.name, Value()});
  for (const std::wstring& name : registry::enum_subkeys(registry::borrow(opened)))
    collectRemovedValues(store_key, registry_paths::join(subkey, name), records);
}

// The registry's delete treats a missing value as deleted, so a removal is recorded (and
// reported) whether the value existed or not.
void RegistryAccessor::DeleteKey(std::wstring_view section, std::wstring_view key) {
  const key_handle store_key = openWriteKey();
  const std::wstring subkey = registry_paths::subkey_of(section);
  startWatcherIfNeeded();
  const std::wstring name(key);
  bool deleted = true;
  try {
    registry::delete_value(below(store_key->get(), subkey), name);
  } catch (const registry::exceptions::key_not_exists&) {
    // This handler stands before the general one so that a missing section counts as nothing to
    // delete, not as a failed write. The removal is then announced but not recorded as an own
    // change.
    deleted = false;
  } catch (const registry::exceptions::registry_error& failure) {
    failWrite(failure, subkey, name);
  }
  const Change::Record record{ChangeType::removed, std::wstring(section), name, Value()};
  if (deleted) detection_.record_own_changes({record});
  write_failed_ = false;
  if (listening()) notifyChange(record);
}

// Opening drops a handle whose key has gone, so the answer reflects the present state, not an
// earlier open.
bool RegistryAccessor::StoreExists() { return openReadKey() != nullptr; }

// Lists the value names directly in the section, not those of its subkeys. A missing store and a
// missing section both give an empty list.
std::vector<std::wstring> RegistryAccessor::Enumerate(std::wstring_view section) {
  const key_handle store_key = openReadKey();
  if (!store_key) return {};
  const std::wstring subkey = registry_paths::subkey_of(section);
  startWatcherIfNeeded();
  std::vector<registry::ValueEntry> entries;
  try {
    entries = registry::enum_value_names(below(store_key->get(), subkey));
  } catch (const registry::exceptions::key_not_exists&) {
    return {};
  }
  std::vector<std::wstring> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.name));
  return names;
}

void RegistryAccessor::StopWatching() {
  watcher_.requestTermination();
  AccessorBase::StopWatching();
}

// A watch runs for listeners alone, so ending the notifications ends it too.
void RegistryAccessor::StopNotifying() {
  AccessorBase::StopNotifying();
  StopWatching();
}

// Always throws, and callers depend on it: after a return they would clear write_failed_ and
// report a change that was not made. Two failures, a success and another failure give two log
// lines.
void RegistryAccessor::failWrite(const registry::exceptions::registry_error& failure, const std::wstring& subkey,
                                 const std::wstring& name) {
  // One log line per run of failures: the flag is exchanged, so concurrent failures log once.
  if (!write_failed_.exchange(true)) logWriteFailure(subkey, name, failure.code());
  throw exceptions::error(failure.code(), failure.what());
}

void RegistryAccessor::logWriteFailure(const std::wstring& subkey, const std::wstring& name, std::int32_t code) {
  static constexpr std::string_view kFormat = "failed to write to registry key {}\\{}\\{} ({})";
  std::string text;
  try {
    text = root::format(kFormat, store_key_path_, subkey, name, code);
  } catch (const std::exception& e) {
    // A failure to format is turned into text here, so it cannot take the place of the write error
    // that failWrite has yet to throw.
    text = "Failed to format message '" + std::string(kFormat) + "' due to: " + e.what();
  }
  log::Stream(log::level::error, QEL_SITE) << text;
}

void RegistryAccessor::onRegistryChanged(const ChangeRecords& records) {
  if (!HasChangeCallback()) return;
  for (const Change::Record& record : records) notifyChange(record);
}

}  // namespace qel::settings_accessor
