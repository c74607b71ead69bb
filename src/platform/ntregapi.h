// The native key functions of the registry (ntdll's NtOpenKey, NtQueryKey, NtDeleteKey, NtClose)
// over the same store as winreg.h. A native key handle and an HKEY are interchangeable.
//
// Native names are \REGISTRY\MACHINE\... (HKEY_LOCAL_MACHINE), \REGISTRY\USER\<sid>\... (the
// current user's hive, <sid> being S-1-22-1-<uid>) and \REGISTRY\USER\... (HKEY_USERS); they are
// UTF-16, as the kernel's records are. Statuses are NTSTATUS values; fault injection injects
// them as given.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  char16_t* Buffer;
};

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum KEY_INFORMATION_CLASS : int {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
  KeyNameInformation = 3
};

struct KEY_NAME_INFORMATION {
  ULONG NameLength;  // bytes of UTF-16
  char16_t Name[1];
};

// Opens a key by native name, or relative to RootDirectory (an open key). Names compare without
// regard to case whatever the attributes say. Missing: 0xC0000034; not a registry name or a
// malformed path: 0xC000003B; a deleted root: 0xC000017C.
NTSTATUS NtOpenKey(PHANDLE key, ACCESS_MASK desired, OBJECT_ATTRIBUTES* attributes);

// KeyNameInformation only (another class is 0xC0000003). A buffer shorter than the name's
// record gets what fits and 0x80000005 (0xC0000023 below the 4-byte header); the size needed
// is in *result_length either way.
NTSTATUS NtQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                    ULONG* result_length);

// Deletes a key without subkeys (0xC0000121 otherwise); the handle needs DELETE access. Open
// handles of the key answer 1018 / 0xC000017C from then on.
NTSTATUS NtDeleteKey(HANDLE key);

// Closes any handle of the layer; 0xC0000008 when it is not open.
NTSTATUS NtClose(HANDLE handle);

}  // namespace qel::platform
