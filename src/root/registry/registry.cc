// Opening keys, typed reads and writes of the registry wrapper.
#include "root/registry.h"

#include <optional>
#include <utility>

#include "platform/errhandlingapi.h"
#include "platform/processenv.h"
#include "platform/winerror.h"
#include "root/variant_access.h"

namespace qel::registry {
namespace p = qel::platform;

namespace {

using detail::location_of;

// get_fixed and get_binary pass through this check, and the exception it throws carries both type
// numbers, so a handler can see what was stored.
void require_type(value_name_view name, std::uint32_t expected, std::uint32_t found) {
  if (found != expected) throw exceptions::bad_type_queried(name.view(), expected, found);
}

// A fixed-size value (DWORD, QWORD) read into `sizeof(T)` bytes, and its type.
template <typename T>
p::LSTATUS read_fixed(p::HKEY key, value_name_view name, T& value, p::DWORD& type) {
  // The size is the capacity of value on the way in. A longer value fails with 234 instead of
  // writing past it, while type is still filled, which get_fixed relies on.
  p::DWORD size = sizeof(T);
  return p::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<p::BYTE*>(&value), &size);
}

// The type is checked before the status: a longer value of another type answers 234 but still
// reports its type.
template <typename T>
T get_fixed(const key_vessel& key, value_name_view name, std::uint32_t expected) {
  // Held in a local so that a key opened here stays open for the read and is closed on return or
  // throw; for an already opened key this is a borrowed copy.
  const opened_key opened = open_key(key, p::KEY_QUERY_VALUE);
  // Zeroed first because a value may hold fewer bytes than T and still read successfully. Two
  // stored bytes 34 12 then give 0x1234 on little-endian Windows, with the upper bytes staying 0.
  T value{};
  p::DWORD type = 0;
  const p::LSTATUS status = read_fixed(opened.get(), name, value, type);
  if (status == p::ERROR_SUCCESS || status == static_cast<p::LSTATUS>(p::ERROR_MORE_DATA))
    require_type(name, expected, type);
  // A status of 234 gets this far if the type matched, for example a REG_DWORD of 8 bytes. It ends
  // as a registry_error with code 234 and not as a cut number.
  throw_on_error(status, L"Cannot query registry value", nullptr, name.view());
  return value;
}

// The key as open_key(key, KEY_QUERY_VALUE) opens it, or nothing where that throws. A missing key
// is a frequent answer to the try_ reads, so it is given without an exception.
std::optional<opened_key> open_for_query(const key_vessel& key) {
  // A valueless vessel must be ruled out before std::get below, which would throw; the callers
  // rely on getting nothing instead.
  if (key.valueless_by_exception()) return std::nullopt;
  // The returned copy is borrowed, so destroying the optional leaves the caller's handle open. It
  // must not be used after the vessel's own handle is closed.
  if (const auto* held = std::get_if<opened_key>(&key)) return opened_key(held->get(), false);
  const key_location& location = std::get<key_location>(key);
  p::HKEY handle = nullptr;
  if (p::RegOpenKeyExW(location.root, location.path.c_str(), location.options, p::KEY_QUERY_VALUE | location.access,
                       &handle) != p::ERROR_SUCCESS)
    return std::nullopt;
  return opened_key(handle, true);
}

// Works in two calls: the first asks for the size, the second fills the buffer. Both counts are in
// wide characters and include the terminating NUL.
std::wstring expand_environment(const std::wstring& text) {
  const p::DWORD needed = p::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) throw exceptions::registry_error("String environment expansion failed");
  // One less than needed, because std::wstring keeps its own slot for the NUL. If needed is 10,
  // the text has 9 characters and the call may write 10, the last one being the NUL at the end
  // position.
  std::wstring expanded(needed - 1, L'\0');
  const p::DWORD written = p::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
  if (written == 0) throw exceptions::registry_error("String environment expansion failed");
  // The environment can change between the two calls. A different count would mean a cut text or
  // stale NULs at the end, so it is an error and not a result.
  if (written != needed)
    throw exceptions::registry_error("String environment expansion failed due to unexpected buffer size");
  return expanded;
}

}  // namespace

// The source is left null and not owned, so one object closes the handle even though both
// destructors run.
opened_key::opened_key(opened_key&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), owned_(std::exchange(other.owned_, false)) {}

opened_key& opened_key::operator=(opened_key&& other) noexcept {
  // Without this test a self-move would close the handle in reset and then keep nothing.
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

opened_key::~opened_key() { reset(); }

// Shared by the destructor and move assignment. It clears both fields whatever happened, so a
// second call does nothing and the handle is not closed twice.
void opened_key::reset() noexcept {
  if (owned_ && handle_ != nullptr) {
    // The destructor cannot throw, so a failed close is left in the thread's last error. A
    // successful close does not overwrite the last error the caller may still want to read.
    if (const p::LSTATUS status = p::RegCloseKey(handle_); status != 0) p::SetLastError(static_cast<p::DWORD>(status));
  }
  handle_ = nullptr;
  owned_ = false;
}

// The access argument matters for a location alone. An open key is handed back as a borrowed copy
// with the rights it was opened with, so a missing right shows up in the later operation and not
// here.
opened_key open_key(const key_vessel& key, std::uint32_t access) {
  if (key.valueless_by_exception()) settings_lite::detail::throw_bad_variant_access();
  if (const auto* held = std::get_if<opened_key>(&key)) return opened_key(held->get(), false);
  const key_location& location = std::get<key_location>(key);
  p::HKEY handle = nullptr;
  const p::LSTATUS status =
      p::RegOpenKeyExW(location.root, location.path.c_str(), location.options, access | location.access, &handle);
  throw_on_error(status, L"Cannot open registry key", &location);
  return opened_key(handle, true);
}

// Uses the location's access exactly as given, unlike the overload above. The caller must have put
// the needed rights into it, as key::reopen and open_local_machine_key do.
opened_key open_key(const key_location& location) {
  p::HKEY handle = nullptr;
  const p::LSTATUS status =
      p::RegOpenKeyExW(location.root, location.path.c_str(), location.options, location.access, &handle);
  throw_on_error(status, L"Cannot open registry key", &location);
  return opened_key(handle, true);
}

// Opens the key if it exists and creates it otherwise; which of the two happened is not reported.
// KEY_CREATE_SUB_KEY is always requested on top of the location's access.
opened_key create_key(const key_location& location) {
  auto create = [&](std::uint32_t options, p::HKEY& handle) {
    return p::RegCreateKeyExW(location.root, location.path.c_str(), 0, nullptr, options,
                              location.access | p::KEY_CREATE_SUB_KEY, nullptr, &handle, nullptr);
  };
  p::HKEY handle = nullptr;
  p::LSTATUS status = create(location.options, handle);
  // The backup/restore option makes Windows judge the request by the caller's backup and restore
  // privileges instead of the key's access list. Without those privileges the second attempt fails
  // too, and its status is the one reported.
  if (status == static_cast<p::LSTATUS>(p::ERROR_ACCESS_DENIED))
    status = create(location.options | p::REG_OPTION_BACKUP_RESTORE, handle);
  throw_on_error(status, L"Cannot create registry key", &location);
  return opened_key(handle, true);
}

// An open key is probed with an info query that asks for no output, so a key deleted behind the
// handle gives false. A location is probed by opening it and closing it again.
bool key_exists(const key_vessel& key) {
  if (key.valueless_by_exception()) settings_accessor::detail::throw_bad_variant_access();
  if (const auto* held = std::get_if<opened_key>(&key))
    return p::RegQueryInfoKeyW(held->get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr) == 0;
  const key_location& location = std::get<key_location>(key);
  p::HKEY handle = nullptr;
  // Of the location's access just the view bits are kept. Asking for its other rights, such as
  // KEY_SET_VALUE, would turn a readable key that denies writing into a missing one.
  const std::uint32_t access = p::KEY_QUERY_VALUE | (location.access & (p::KEY_WOW64_32KEY | p::KEY_WOW64_64KEY));
  if (p::RegOpenKeyExW(location.root, location.path.c_str(), location.options, access, &handle) != 0) return false;
  p::RegCloseKey(handle);
  return true;
}

opened_key open_local_machine_key(std::wstring_view path) {
  return open_key(key_location(p::HKEY_LOCAL_MACHINE, path, p::KEY_READ));
}

opened_key key::reopen(const key_location& location) {
  // Works on a copy because the caller's location is const and must keep its own access for later
  // use.
  key_location with_query = location;
  with_query.access |= p::KEY_QUERY_VALUE;
  return open_key(with_query);
}

std::uint32_t get_dword(const key_vessel& key, value_name_view name) {
  return get_fixed<std::uint32_t>(key, name, p::REG_DWORD);
}

std::uint64_t get_qword(const key_vessel& key, value_name_view name) {
  return get_fixed<std::uint64_t>(key, name, p::REG_QWORD);
}

std::wstring get_string(const key_vessel& key, value_name_view name) {
  // The temporary key lives until the read has finished and is then closed if it was opened here.
  // The raw text still has its stored NULs at this point.
  raw_string_value raw = query_raw_string(open_key(key, p::KEY_QUERY_VALUE), name);
  // Three types are accepted, but the exception has room for one expected type and names REG_SZ.
  if (raw.type != p::REG_SZ && raw.type != p::REG_EXPAND_SZ && raw.type != p::REG_LINK)
    throw exceptions::bad_type_queried(name.view(), p::REG_SZ, raw.type);
  std::wstring& text = raw.data;
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  // Expansion runs after the trailing NULs are gone. A text without '%' has nothing to expand and
  // skips both system calls.
  if (raw.type == p::REG_EXPAND_SZ && text.find(L'%') != std::wstring::npos) return expand_environment(text);
  return text;
}

std::vector<std::uint8_t> get_binary(const key_vessel& key, value_name_view name) {
  raw_value_view raw = query_raw_value(open_key(key, p::KEY_QUERY_VALUE), name);
  require_type(name, p::REG_BINARY, raw.type);
  return std::move(raw.data);
}

std::uint32_t get_value_type(const key_vessel& key, value_name_view name) {
  const opened_key opened = open_key(key, p::KEY_QUERY_VALUE);
  p::DWORD type = 0;
  // With neither a data buffer nor a size, the query gives just the type, so a value of any length
  // succeeds.
  const p::LSTATUS status = p::RegQueryValueExW(opened.get(), name.c_str(), nullptr, &type, nullptr, nullptr);
  throw_on_error(status, L"Cannot query registry value type", location_of(key), name.view());
  return type;
}

namespace {
// Stores what `read` returns and says true; any standard exception says false.
template <typename T, typename Read>
bool try_read(T& value, Read&& read) {
  // The assignment happens after read has returned, so an exception from read leaves value as it
  // was. Exceptions not derived from std::exception pass through.
  try {
    value = read();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

// What get_dword reads, where it would throw false, without the exception.
bool try_get_dword(const key_vessel& key, value_name_view name, std::uint32_t& value) {
  const std::optional<opened_key> opened = open_for_query(key);
  if (!opened) return false;
  // Read into a local first, because a failed or wrongly typed query may already have written
  // bytes that must not reach the caller's value.
  std::uint32_t read{};
  p::DWORD type = 0;
  if (read_fixed(opened->get(), name, read, type) != p::ERROR_SUCCESS || type != p::REG_DWORD) return false;
  value = read;
  return true;
}

bool try_get_string(const key_vessel& key, value_name_view name, std::wstring& value) {
  const std::optional<opened_key> opened = open_for_query(key);
  // The key is already open, so get_string gets it borrowed and does not open it again; opened
  // closes it afterwards. A missing value or a wrong type still travels as an exception and is
  // caught in try_read.
  return opened && try_read(value, [&] { return get_string(borrow(*opened), name); });
}

// The handle is wrapped as not owned for each call, so the temporary vessel does not close it.
std::uint64_t key::query_qword() const { return get_qword(key_vessel(opened_key(handle_, false)), value_name_); }
std::uint32_t key::query_dword() const { return get_dword(key_vessel(opened_key(handle_, false)), value_name_); }

void set_value(const key_vessel& key, value_name_view name, const void* data, std::uint32_t size, std::uint32_t type) {
  if (key.valueless_by_exception()) settings_lite::detail::throw_bad_variant_access();
  // Declared outside the branch so that a key created below stays open until the value is written.
  // It stays empty when the vessel already holds an open key.
  opened_key created;
  p::HKEY handle = nullptr;
  if (const auto* held = std::get_if<opened_key>(&key)) {
    handle = held->get();
  } else {
    // A copy, so the write rights are not left in the caller's location. For an open key nothing
    // is added: its handle must already carry KEY_SET_VALUE.
    key_location writable = std::get<key_location>(key);
    writable.access |= p::KEY_SET_VALUE | p::KEY_CREATE_SUB_KEY;
    created = create_key(writable);
    handle = created.get();
  }
  // The bytes are stored as given and size counts bytes, not characters. For text types the caller
  // therefore decides whether the terminating NUL is included.
  const p::LSTATUS status = p::RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const p::BYTE*>(data), size);
  throw_on_error(status, L"Cannot write key value", location_of(key), name.view());
}

void delete_value(const key_vessel& key, value_name_view name) {
  try {
    // Opened and not created, so deleting from a missing key does not bring it into being. Both a
    // missing key and a missing value arrive below as key_not_exists; other failures, such as a
    // denied access, reach the caller.
    const opened_key opened = open_key(key, p::KEY_SET_VALUE);
    throw_on_error(p::RegDeleteValueW(opened.get(), name.c_str()), L"Cannot delete registry value", location_of(key),
                   name.view());
  } catch (const exceptions::key_not_exists&) {
    // Deleting what is not there succeeds.
  }
}

}  // namespace qel::registry
