// The registry: a persistent store shared by every process of the machine (SQLite, one database
// per hive, see detail/registry_store.h and README.md). Key and value names compare without
// regard to case (Unicode simple case folding) and keep the spelling they were created with;
// subkeys and values enumerate in creation order (persistent subkeys before volatile ones).
//
// Value data is kept as the caller's bytes. String types (1, 2, 6, 7) are UTF-16LE with their
// terminator, as on Windows: callers convert wide text with qel::platform::unicode. Name
// lengths ("characters") count wchar_t, i.e. code points. The 32-bit and 64-bit views are one
// tree: KEY_WOW64_32KEY and KEY_WOW64_64KEY are accepted and change nothing. Security
// descriptors, classes, links and hive loading are not supported; access denial (5) and the
// other statuses Linux cannot produce come from the layer's fault injection.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

using HKEY = struct hkey_tag*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ACCESS_MASK;

namespace detail {
inline HKEY predefined_key(std::uint32_t value) {
  // Windows sign-extends the 32-bit constants into the pointer.
  return reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(value)));
}
}  // namespace detail

// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes (no per-user merge);
// HKEY_CURRENT_USER is the user hive in the user's data folder; HKEY_USERS is a hive of its own
// that does not list the current user's hive; HKEY_CURRENT_CONFIG (one hardware profile) is
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware Profiles\Current.
inline const HKEY HKEY_CLASSES_ROOT = detail::predefined_key(0x80000000);
inline const HKEY HKEY_CURRENT_USER = detail::predefined_key(0x80000001);
inline const HKEY HKEY_LOCAL_MACHINE = detail::predefined_key(0x80000002);
inline const HKEY HKEY_USERS = detail::predefined_key(0x80000003);
inline const HKEY HKEY_CURRENT_CONFIG = detail::predefined_key(0x80000005);

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 8;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

struct SECURITY_ATTRIBUTES;

// One entry of RegQueryMultipleValuesW: the caller fills the name, the call the rest.
struct VALENTW {
  LPWSTR ve_valuename;
  DWORD ve_valuelen;
  DWORD_PTR ve_valueptr;
  DWORD ve_type;
};

// Opens an existing key below `key` (a predefined key or any open key). Options: 0, or the
// creation options 1 and 4 (accepted and ignored when opening); 8 (links) is 50. A missing key
// is 2, a malformed path 161, a deleted parent 1018.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result);

// Opens or creates the key and every missing key on its path. REG_OPTION_VOLATILE puts the new
// keys in the hive's volatile store (gone after a reboot); a non-volatile key below a volatile
// one is 1021. REG_OPTION_BACKUP_RESTORE grants every right. Classes and security are ignored.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);

// Closes an open key (pending change notifications of the handle are signalled); predefined
// keys close successfully and stay usable; anything else is 6.
LSTATUS RegCloseKey(HKEY key);

// Type and data of a value (null or empty name: the default value). Without a buffer the size
// is reported; a buffer too small gives 234 with the size needed. Data is returned exactly as
// stored (no terminator is added, short DWORDs are not padded).
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);

// Stores the bytes as given under the type (0 to 11; another type is 87).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD data_size);

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name);

// Without a subkey: removes every subkey and value of the key and keeps the key. With one:
// removes that subkey and everything below it.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key);

// Counts and longest names (in characters, without terminator) of subkeys and values, the
// largest value size in bytes and the last write time. Classes are empty; the security
// descriptor size is 0.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_size, LPDWORD reserved, LPDWORD sub_keys,
                         LPDWORD max_sub_key_length, LPDWORD max_class_length, LPDWORD values,
                         LPDWORD max_value_name_length, LPDWORD max_value_length, LPDWORD security_descriptor_size,
                         FILETIME* last_write_time);

// Name of the index-th subkey: 259 past the end, 234 when the name and its terminator do not
// fit `name_size` characters.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved, LPWSTR key_class,
                      LPDWORD class_size, FILETIME* last_write_time);

// Name, type and data of the index-th value: 259 past the end, 234 when the name or the data
// does not fit (the data size needed is reported).
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD value_name_size, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD data_size);

// Reads several values into one buffer, one after the other; 234 with the total size when the
// buffer is missing or too small, 2 when a value does not exist.
LSTATUS RegQueryMultipleValuesW(HKEY key, VALENTW* entries, DWORD count, LPWSTR buffer, LPDWORD total_size);

// One-shot notification of a change of the key (or its subtree) by this or another process:
// subkeys created or deleted (NAME) and values set or deleted (LAST_SET); ATTRIBUTES and
// SECURITY changes never happen here. The key's deletion and the handle's closing also signal.
// Asynchronous calls signal `event`; synchronous ones block until the change. Changes made by
// other processes are seen within about 20 ms by one watcher thread of the layer.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event, BOOL asynchronous);

}  // namespace qel::platform
