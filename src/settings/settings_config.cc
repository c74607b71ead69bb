#include "settings/settings_config.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/log_client.h"
#include "platform/heapapi.h"
#include "platform/libloaderapi.h"
#include "root/critical_section.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "root/modules.h"
#include "root/strings.h"
#include "root/text.h"
#include "storage/process_storage.h"

namespace qel::settings {
namespace {

namespace p = qel::platform;

constexpr const char* kLockKey = "qel::settings::SettingsConfig::Lock";
constexpr const char* kStorePathIniKey = "qel::settings::SettingsConfig::StorePathIni";
constexpr const char* kStorePathDefKey = "qel::settings::SettingsConfig::StorePathDef";
constexpr const char* kLoadFnKey = "qel::settings::SettingsConfig::ProductPluginLoadFn";
constexpr const char* kUnloadFnKey = "qel::settings::SettingsConfig::ProductPluginUnloadFn";

constexpr std::size_t kAddressDigits = 2 * sizeof(std::uint64_t);

#define QEL_SITE QEL_LOG_SITE("settings", "3C0F19D2")

// Written once per module; a module that loses a creation race still caches the stored lock.
std::atomic<threading::critical_section*> cached_lock{nullptr};
std::atomic<std::uint32_t> created_locks{0};

threading::critical_section* publish_new_lock() {
  auto created = std::make_unique<threading::critical_section>();
  created_locks.fetch_add(1, std::memory_order_relaxed);
  process_storage::block& storage = process_storage::get_storage_block();
  std::lock_guard guard(storage.lock);
  if (auto* stored = process_storage::get<threading::critical_section*>(kLockKey)) return stored;
  process_storage::set<threading::critical_section*>(kLockKey, created.get());
  return created.release();
}

std::wstring read_text(const char* key) {
  process_storage::block& storage = process_storage::get_storage_block();
  std::lock_guard guard(storage.lock);
  const wchar_t* stored = process_storage::get<wchar_t*>(key);
  return stored != nullptr ? std::wstring(stored) : std::wstring();
}

// Stores a process-heap copy and releases the text it replaces, so that any module of the
// process may later release what this one allocated.
void write_text(const char* key, const std::wstring& value) {
  p::HANDLE heap = p::GetProcessHeap();
  auto* copy = static_cast<wchar_t*>(process_storage::allocate(heap, (value.size() + 1) * sizeof(wchar_t)));
  std::copy_n(value.c_str(), value.size() + 1, copy);
  wchar_t* previous = nullptr;
  try {
    process_storage::block& storage = process_storage::get_storage_block();
    std::lock_guard guard(storage.lock);
    previous = process_storage::get<wchar_t*>(key);
    process_storage::set<wchar_t*>(key, copy);
  } catch (...) {
    process_storage::deallocate(heap, copy);
    throw;
  }
  process_storage::deallocate(heap, previous);
}

// Every digit is checked, so a non-hexadecimal character throws whatever the piece's length;
// an odd-length piece is completed with a "0" only for that check.
std::vector<std::uint8_t> decode_hex(const std::wstring& piece) {
  if (piece.size() % 2 == 0) return root::from_hex(piece);
  root::from_hex(piece + L'0');
  return {};
}

// The address a piece names, or nothing for a piece that is not exactly 16 digits: such a
// piece names no whole address, and calling what it decodes to would jump anywhere.
std::optional<std::uintptr_t> decode_address(const std::wstring& piece, const std::string& key) {
  const std::vector<std::uint8_t> bytes = decode_hex(piece);
  if (piece.size() != kAddressDigits || bytes.size() != sizeof(std::uint64_t)) {
    log::Stream(log::level::warning, QEL_SITE)
        << "Skipping product plugin function \"" << piece << "\" of " << key << ": not "
        << static_cast<std::uint32_t>(kAddressDigits) << " hexadecimal digits";
    return std::nullopt;
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) address |= std::uint64_t{bytes[i]} << (8 * i);
  return static_cast<std::uintptr_t>(address);
}

// Pieces between ";", empty and repeated ones dropped, in order.
template <typename Function>
std::vector<Function> read_function_list(const char* key_prefix) {
  const std::string key = key_prefix + detail::ModuleKeySuffix();
  std::vector<Function> functions;
  for (const std::wstring& piece : root::split(read_text(key.c_str()), L";", false, true))
    if (auto address = decode_address(piece, key)) functions.push_back(reinterpret_cast<Function>(*address));
  return functions;
}

template <typename Function>
Function last_or_null(const std::vector<Function>& functions) {
  return functions.empty() ? nullptr : functions.back();
}

// A handle of this module: any address inside it names it.
p::HMODULE this_module() {
  static const char anchor = 0;
  const p::HMODULE module = root::get_module_handle_from_address(&anchor);
  return module != nullptr ? module : p::GetModuleHandleW(nullptr);
}

}  // namespace

namespace detail {

const std::string& ModuleKeySuffix() {
  static const std::string suffix = [] {
    const auto handle = reinterpret_cast<std::uint64_t>(this_module());
    // Memory order, least significant byte first, as the bytes lie on this little-endian machine.
    return root::format("_{}", root::to_hex(&handle, sizeof(handle)));
  }();
  return suffix;
}

threading::critical_section& ConfigLock() {
  if (auto* known = cached_lock.load(std::memory_order_acquire)) return *known;
  threading::critical_section* stored = process_storage::get<threading::critical_section*>(kLockKey);
  if (stored == nullptr) stored = publish_new_lock();
  threading::critical_section* expected = nullptr;
  cached_lock.compare_exchange_strong(expected, stored, std::memory_order_acq_rel);
  return *stored;
}

#if QEL_TEST_HOOKS
void ForgetCachedConfigLockForTesting() { cached_lock.store(nullptr, std::memory_order_release); }

std::uint32_t CreatedConfigLocksForTesting() { return created_locks.load(std::memory_order_relaxed); }

threading::critical_section* CreateConfigLockForTesting() { return publish_new_lock(); }
#endif  // QEL_TEST_HOOKS

}  // namespace detail

SettingsConfig::SettingsConfig() { detail::ConfigLock(); }

SettingsConfig::~SettingsConfig() = default;

SettingsConfig SettingsConfig::Load(std::uint32_t flags) {
  SettingsConfig config;
  std::lock_guard guard(detail::ConfigLock());
  if (flags & kStorePaths) {
    config.StorePathIni = read_text(kStorePathIniKey);
    config.StorePathDef = read_text(kStorePathDefKey);
  }
  if (flags & kPluginFunctions) {
    config.ProductPluginLoadFnList = read_function_list<ProductPluginLoadFunction>(kLoadFnKey);
    config.ProductPluginLoadFn = last_or_null(config.ProductPluginLoadFnList);
    config.ProductPluginUnloadFnList = read_function_list<ProductPluginUnloadFunction>(kUnloadFnKey);
    config.ProductPluginUnloadFn = last_or_null(config.ProductPluginUnloadFnList);
  }
  return config;
}

void SettingsConfig::StorePaths() const {
  std::lock_guard guard(detail::ConfigLock());
  write_text(kStorePathIniKey, StorePathIni);
  write_text(kStorePathDefKey, StorePathDef);
}

ProductPluginHolder& ProductPluginHolder::operator=(ProductPluginHolder&& other) noexcept {
  if (this != &other) {
    unload();
    record_ = std::move(other.record_);
  }
  return *this;
}

ProductPluginHolder::~ProductPluginHolder() { unload(); }

void ProductPluginHolder::reset(std::unique_ptr<ProductPluginRecord> record) { record_ = std::move(record); }

// The unload function is looked up now, not remembered from the load. The plug-in's own
// functions run outside the configuration lock.
void ProductPluginHolder::unload() noexcept {
  if (!record_) return;
  try {
    const SettingsConfig config = SettingsConfig::Load(SettingsConfig::kPluginFunctions);
    if (config.ProductPluginUnloadFn != nullptr) config.ProductPluginUnloadFn();
  } catch (const std::exception& e) {
    // An error of the plug-in is logged and not passed on; nor is a broken function list,
    // which would otherwise end the process from a destructor.
    log::LogErrorException(QEL_SITE, e);
  }
  record_.reset();
}

ProductPluginHolder LoadProductPlugin() {
  ProductPluginHolder holder;
  const SettingsConfig config = SettingsConfig::Load(SettingsConfig::kPluginFunctions);
  if (config.ProductPluginLoadFn == nullptr) return holder;
  holder.reset(std::make_unique<ProductPluginRecord>());
  try {
    config.ProductPluginLoadFn(holder.get());
  } catch (const exceptions::error& e) {
    log::LogErrorException(QEL_SITE, e);
    holder.reset(nullptr);  // released without unloading: the plug-in never loaded
  }
  return holder;
}

}  // namespace qel::settings
