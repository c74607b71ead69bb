/*
 * Implements the Windows registry functions on top of the hive stores. A call typically checks its
 * arguments, resolves the HKEY to a hive and key row, checks the handle's rights, gives
 * check_injected the chance to fail it, and then asks the hive for the work. Errors found on the
 * way are thrown as store_error or returned from the body, which runs inside guarded. This order
 * decides which error a caller sees when several apply. Results are copied out last, under the
 * buffer rules of copy_data and copy_name.
 */
#include "platform/winreg.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/registry/registry_keys.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

namespace reg = detail::registry;
using reg::store_error;

using reg::guarded;

// The defaults describe options of 0: a persistent key, opened with the rights asked for.
struct creation_options {
  bool is_volatile = false;
  bool backup_restore = false;
};

// The options family of RegCreateKeyExW (and the subset RegOpenKeyExW accepts).
creation_options options_of(DWORD options) {
  creation_options result;
  // Bits are taken from the lowest up, and the first one refused decides the error; the loop ends
  // when the shift pushes the top bit out and leaves 0. Options of 5 (1 and 4) set both fields.
  for (DWORD bit = 1; bit != 0; bit <<= 1) {
    if ((options & bit) == 0) continue;
    switch (bit) {
      case REG_OPTION_VOLATILE:
        result.is_volatile = true;
        break;
      case REG_OPTION_BACKUP_RESTORE:
        result.backup_restore = true;
        break;
      case REG_OPTION_CREATE_LINK:
      case REG_OPTION_OPEN_LINK:
        throw store_error{ERROR_NOT_SUPPORTED};
      default:
        throw store_error{ERROR_INVALID_PARAMETER};
    }
  }
  return result;
}

// The registry types family: 0 to 11 are stored, anything else is refused.
void require_known_type(DWORD type) {
  // The cases are listed one by one, so a new type is refused until it is added here.
  switch (type) {
    case REG_NONE:
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_BINARY:
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_LINK:
    case REG_MULTI_SZ:
    case REG_RESOURCE_LIST:
    case REG_FULL_RESOURCE_DESCRIPTOR:
    case REG_RESOURCE_REQUIREMENTS_LIST:
    case REG_QWORD:
      return;
    default:
      throw store_error{ERROR_INVALID_PARAMETER};
  }
}

// What opening and creating share: the checked options and rights, the base key and the path.
struct key_request {
  // RegCreateKeyExW passes the volatile flag on to the hive; RegOpenKeyExW accepts it without
  // effect.
  creation_options options;
  ACCESS_MASK access = 0;
  reg::key_ref base;
  std::vector<std::wstring> components;
};

// Options are checked before the handle, so a bad option is reported even when the key is bad too.
// Backup/restore adds KEY_ALL_ACCESS to whatever `desired` gives. Nothing is looked up below the
// base key yet; that is left to the caller.
key_request prepare(const char* function, HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired) {
  key_request request;
  request.options = options_of(options);
  request.access = reg::key_access(desired) | (request.options.backup_restore ? KEY_ALL_ACCESS : 0);
  request.base = reg::resolve(key);
  request.components = reg::split_key_path(sub_key);
  reg::check_injected(function, request.base, sub_key ? sub_key : L"");
  return request;
}

// A null name and an empty one both mean the key's default value, which is stored under the empty
// name.
std::wstring name_or_default(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

// Copies `data` out under the Windows buffer contract: size query without a buffer, 234 with
// the size needed when the buffer is too small.
DWORD copy_data(const std::string& data, LPBYTE buffer, LPDWORD size) {
  // `size` may be null only when `buffer` is null too, which the callers check first. For a
  // 10-byte value and a 4-byte buffer, `*size` becomes 10, the buffer stays untouched and 234 is
  // returned; without a buffer the same value gives `*size` 10 and success.
  const auto needed = static_cast<DWORD>(data.size());
  if (buffer != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // Empty data skips the copy, and the size is still set to 0 below.
    if (needed != 0) std::memcpy(buffer, data.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

// Copies a name with its terminator when it fits `size` characters; 234 otherwise.
DWORD copy_name(const std::wstring& name, LPWSTR buffer, LPDWORD size) {
  // `*size` counts the terminator on the way in but not on the way out: "Kind" needs 5 and reports
  // 4. When the name does not fit, `*size` is left as it was, unlike in copy_data, so the caller
  // has to pick a larger buffer unaided.
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Key classes are not kept, so callers are told of an empty one. The capacity has to be read
// before it is overwritten with 0, and a capacity of 0 leaves the buffer alone.
void clear_class(LPWSTR key_class, LPDWORD class_size) {
  if (key_class != nullptr && class_size != nullptr && *class_size > 0) key_class[0] = L'\0';
  if (class_size != nullptr) *class_size = 0;
}

}  // namespace

// `*result` is nulled before anything else can fail, so a failed open leaves no stale handle
// behind. An empty path finds the base key itself and yields a new handle to it with its own
// rights.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  return guarded([&]() -> DWORD {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    const key_request request = prepare("RegOpenKeyExW", key, sub_key, options, desired);
    std::optional<reg::key_row> row = request.base.hive->find_existing(request.base.row, request.components);
    if (!row) return ERROR_FILE_NOT_FOUND;
    *result = reg::insert_key(request.base.hive, std::move(*row), request.access);
    return ERROR_SUCCESS;
  });
}

// The class and the security attributes are accepted and ignored. The key is made before its
// handle is, so it stays in the store if inserting the handle fails. A persistent key asked for
// below a volatile one fails in the hive with 1021.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  return guarded([&]() -> DWORD {
    if (result == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    const key_request request = prepare("RegCreateKeyExW", key, sub_key, options, desired);
    bool created = false;
    reg::key_row row =
        request.base.hive->create(request.base.row, request.components, request.options.is_volatile, created);
    *result = reg::insert_key(request.base.hive, std::move(row), request.access);
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  return guarded([&]() -> DWORD {
    const reg::key_ref ref = reg::resolve(key);
    // A predefined key has no object behind it, so there is nothing to remove.
    if (ref.object == nullptr) return ERROR_SUCCESS;  // predefined keys stay open
    return detail::remove_handle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
  return guarded([&]() -> DWORD {
    if (reserved != nullptr || (data != nullptr && data_size == nullptr)) return ERROR_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_QUERY_VALUE);
    const std::wstring name = name_or_default(value_name);
    // The value is read before the injection check, unlike in the other functions here, because an
    // injected ERROR_MORE_DATA must report the real size. A missing value thus answers 2 whatever
    // is injected.
    const auto value = ref.hive->value(ref.row.id, name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    try {
      reg::check_injected("RegQueryValueExW", ref, name);
    } catch (const store_error& e) {
      // An injected ERROR_MORE_DATA reports the size, as a value that grew would.
      if (e.code == ERROR_MORE_DATA && data_size != nullptr) *data_size = static_cast<DWORD>(value->data.size());
      throw;
    }
    // The type is set before the copy, so a caller whose buffer is too small still learns it.
    if (type != nullptr) *type = value->type;
    return copy_data(value->data, data, data_size);
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD data_size) {
  return guarded([&]() -> DWORD {
    require_known_type(type);
    // Null data with a size of 0 is allowed and stores an empty value.
    if (data == nullptr && data_size != 0) return ERROR_NOACCESS;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_SET_VALUE);
    const std::wstring name = name_or_default(value_name);
    // This comes before the write, so an injected failure leaves the store unchanged.
    reg::check_injected("RegSetValueExW", ref, name);
    // The bytes are stored as given: no terminator is added to strings, and the size is not
    // compared with the type.
    const std::string_view bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : data_size);
    ref.hive->set_value(ref.row, name, type, bytes);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  return guarded([&]() -> DWORD {
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_SET_VALUE);
    const std::wstring name = name_or_default(value_name);
    reg::check_injected("RegDeleteValueW", ref, name);
    // A value that does not exist makes the hive throw 2, which becomes the result.
    ref.hive->delete_value(ref.row, name);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  return guarded([&]() -> DWORD {
    const reg::key_ref ref = reg::resolve(key);
    const auto components = reg::split_key_path(sub_key);
    // Without a subkey the handle's own key is emptied, its values included, hence the extra
    // KEY_SET_VALUE. The rights are those of the handle passed in, not of the key found below it.
    reg::require_access(ref, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | (components.empty() ? KEY_SET_VALUE : 0));
    reg::check_injected("RegDeleteTreeW", ref, sub_key ? sub_key : L"");
    const reg::key_row target = ref.hive->find(ref.row, components);
    // A named subkey is removed along with its contents; with no path the key itself is kept and
    // stays usable through the handle.
    ref.hive->delete_subtree(target, components.empty());
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_size, LPDWORD reserved, LPDWORD sub_keys,
                         LPDWORD max_sub_key_length, LPDWORD max_class_length, LPDWORD values,
                         LPDWORD max_value_name_length, LPDWORD max_value_length, LPDWORD security_descriptor_size,
                         FILETIME* last_write_time) {
  return guarded([&]() -> DWORD {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_QUERY_VALUE);
    reg::check_injected("RegQueryInfoKeyW", ref);
    // All figures come from this one call, and the outputs are written after it, so a failure
    // leaves them untouched. Each output pointer may be null.
    const reg::key_stats stats = ref.hive->stats(ref.row.id);
    clear_class(key_class, class_size);
    if (sub_keys) *sub_keys = stats.sub_keys;
    if (max_sub_key_length) *max_sub_key_length = stats.max_sub_key_length;
    if (max_class_length) *max_class_length = 0;
    if (values) *values = stats.values;
    if (max_value_name_length) *max_value_name_length = stats.max_value_name_length;
    if (max_value_length) *max_value_length = stats.max_value_length;
    if (security_descriptor_size) *security_descriptor_size = 0;
    if (last_write_time) *last_write_time = u64_to_filetime(stats.last_write);
    return ERROR_SUCCESS;
  });
}

namespace {

// Through the open key's cursor, so that listing every index in turn is linear; a predefined
// key has none.
std::optional<reg::sub_key> sub_key_at(const reg::key_ref& ref, DWORD index) {
  if (!ref.object) return ref.hive->sub_key_at(ref.row.id, index);
  // The hive both reads and updates the cursor, so the lock is held across the whole look-up;
  // otherwise two threads listing through one handle could mix up its position.
  std::lock_guard guard(ref.object->listing_lock);
  return ref.hive->sub_key_at(ref.row.id, index, &ref.object->sub_keys_cursor);
}

// Values share the lock with subkeys but have a cursor of their own, so alternating between the
// two listings does not disturb either position.
std::optional<reg::value_row> value_at(const reg::key_ref& ref, DWORD index) {
  if (!ref.object) return ref.hive->value_at(ref.row.id, index);
  std::lock_guard guard(ref.object->listing_lock);
  return ref.hive->value_at(ref.row.id, index, &ref.object->values_cursor);
}

}  // namespace

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved, LPWSTR key_class,
                      LPDWORD class_size, FILETIME* last_write_time) {
  return guarded([&]() -> DWORD {
    if (name == nullptr || name_size == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_ENUMERATE_SUB_KEYS);
    reg::check_injected("RegEnumKeyExW", ref);
    const auto found = sub_key_at(ref, index);
    if (!found) return ERROR_NO_MORE_ITEMS;
    // When the name does not fit, class and time are not written. The caller can ask for the same
    // index again with a larger buffer, and the cursor answers that without counting from the
    // first row.
    if (const DWORD status = copy_name(found->name, name, name_size); status != ERROR_SUCCESS) return status;
    clear_class(key_class, class_size);
    if (last_write_time) *last_write_time = u64_to_filetime(found->last_write);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD value_name_size, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD data_size) {
  return guarded([&]() -> DWORD {
    if (value_name == nullptr || value_name_size == nullptr || reserved != nullptr ||
        (data != nullptr && data_size == nullptr))
      return ERROR_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_QUERY_VALUE);
    reg::check_injected("RegEnumValueW", ref);
    const auto found = value_at(ref, index);
    if (!found) return ERROR_NO_MORE_ITEMS;
    // The name is copied before the data. If the data then does not fit, `*value_name_size`
    // already holds the name's length: after "Value" it is 5, while a retry needs 6, so the caller
    // must restore the capacity first.
    if (const DWORD status = copy_name(found->name, value_name, value_name_size); status != ERROR_SUCCESS)
      return status;
    if (type != nullptr) *type = found->type;
    return copy_data(found->data, data, data_size);
  });
}

// Works in two passes: the first collects copies of the values and adds up their sizes, the second
// fills the entries and the buffer. One missing name fails the whole call before any entry is
// changed.
LSTATUS RegQueryMultipleValuesW(HKEY key, VALENTW* entries, DWORD count, LPWSTR buffer, LPDWORD total_size) {
  return guarded([&]() -> DWORD {
    if ((entries == nullptr && count != 0) || total_size == nullptr) return ERROR_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(key);
    reg::require_access(ref, KEY_QUERY_VALUE);
    reg::check_injected("RegQueryMultipleValuesW", ref);
    std::vector<reg::value_row> found;
    std::size_t needed = 0;
    for (DWORD i = 0; i < count; ++i) {
      auto value = ref.hive->value(ref.row.id, name_or_default(entries[i].ve_valuename));
      if (!value) return ERROR_FILE_NOT_FOUND;
      needed += value->data.size();
      // Keeping copies means that a write by another process between the passes cannot make the
      // bytes disagree with `needed`.
      found.push_back(std::move(*value));
    }
    // Sizes are in bytes although the buffer is typed as wide characters. A null buffer answers
    // 234 even when 0 bytes are needed, where copy_data would report success.
    if (buffer == nullptr || *total_size < needed) {
      *total_size = static_cast<DWORD>(needed);
      return ERROR_MORE_DATA;
    }
    auto* out = reinterpret_cast<BYTE*>(buffer);
    for (DWORD i = 0; i < count; ++i) {
      entries[i].ve_valuelen = static_cast<DWORD>(found[i].data.size());
      // The pointers lead into the caller's buffer and last as long as it does. Values are packed
      // without padding: sizes 4 and 10 land at offsets 0 and 4, 14 bytes in all, so a value may
      // start unaligned.
      entries[i].ve_valueptr = reinterpret_cast<DWORD_PTR>(out);
      entries[i].ve_type = found[i].type;
      if (!found[i].data.empty()) std::memcpy(out, found[i].data.data(), found[i].data.size());
      out += found[i].data.size();
    }
    *total_size = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
  });
}

}  // namespace qel::platform
