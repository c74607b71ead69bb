/*
 * Implements the native registry calls on top of the same hives and key handles that the Win32
 * registry functions use. A call resolves its handle or its \REGISTRY name to a key_ref, gives
 * fault injection a chance to fail it, and then works on the hive. Store failures travel as
 * exceptions and become NTSTATUS values at the edge of each registry call; NtClose works on the
 * handle table directly.
 */
#include "platform/ntregapi.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/detail/faults.h"
#include "platform/handleapi.h"
#include "platform/registry/registry_keys.h"
#include "platform/registry/registry_locations.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

namespace reg = detail::registry;
using reg::store_error;

// The native status of a store failure that has none of its own.
NTSTATUS native_status(const store_error& e) {
  // A status set at the throw wins, because the Win32 code can be too coarse: ERROR_BAD_PATHNAME
  // has no case below, yet hive_of pairs it with STATUS_OBJECT_PATH_SYNTAX_BAD.
  if (e.native != 0) return e.native;
  switch (e.code) {
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_KEY_DELETED:
      return STATUS_KEY_DELETED;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_NOT_ENOUGH_MEMORY:
      return STATUS_NO_MEMORY;
    default:
      return static_cast<NTSTATUS>(0xC0000001);  // STATUS_UNSUCCESSFUL
  }
}

// Runs the body of a native call and turns its exceptions into statuses. The bad_alloc handler
// must stay ahead of the std::exception one, its base class, or memory shortage would be reported
// as a general failure.
template <typename Fn>
NTSTATUS guarded_native(Fn&& fn) {
  try {
    return fn();
  } catch (const store_error& e) {
    return native_status(e);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  } catch (const std::exception&) {
    return static_cast<NTSTATUS>(0xC0000001);  // STATUS_UNSUCCESSFUL
  }
}

bool starts_with_nocase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && reg::fold_case(text.substr(0, prefix.size())) == reg::fold_case(prefix);
}

// The hive a native name belongs to, and the rest of the name below its root.
reg::key_ref hive_of(const std::wstring& name, std::wstring& rest) {
  // The order matters: the current user's root lies below the root of all users, so trying users
  // first would claim its names.
  for (const auto kind : {reg::hive_kind::machine, reg::hive_kind::user, reg::hive_kind::users}) {
    const std::wstring root = reg::kernel_root_name(kind);
    if (!starts_with_nocase(name, root)) continue;
    // The prefix must end at a separator: \REGISTRY\MACHINE2 begins with the machine root but is
    // not in that hive.
    if (name.size() > root.size() && name[root.size()] != L'\\') continue;
    // Skips the root and its backslash: \REGISTRY\MACHINE\SOFTWARE leaves SOFTWARE. For the bare
    // root, min keeps the position within the string, where substr would otherwise throw, and
    // leaves an empty rest.
    rest = name.substr(std::min(name.size(), root.size() + 1));
    return reg::key_ref{reg::hive::open(kind), reg::key_row{}, KEY_ALL_ACCESS, nullptr};
  }
  throw store_error{ERROR_BAD_PATHNAME, STATUS_OBJECT_PATH_SYNTAX_BAD};
}

std::wstring object_name(const OBJECT_ATTRIBUTES& attributes) {
  const UNICODE_STRING* name = attributes.ObjectName;
  if (name == nullptr || name->Buffer == nullptr) return {};
  // Length counts bytes, not characters, and the text need not be terminated.
  return unicode::utf16_to_wide(std::u16string_view(name->Buffer, name->Length / 2));
}

std::u16string native_name_of(const reg::key_ref& key) {
  std::wstring name = reg::kernel_root_name(key.hive->kind());
  // A hive's root has an empty path and gets no trailing backslash.
  if (!key.row.path.empty()) name += L'\\' + key.row.path;
  return unicode::wide_to_utf16(name);
}

}  // namespace

NTSTATUS NtOpenKey(PHANDLE key, ACCESS_MASK desired, OBJECT_ATTRIBUTES* attributes) {
  return guarded_native([&]() -> NTSTATUS {
    if (key == nullptr || attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES))
      return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    const ACCESS_MASK access = reg::key_access(desired);
    std::wstring rest = object_name(*attributes);
    // With a RootDirectory the name is relative to that key; otherwise it must start with a hive's
    // root. hive_of gets a copy because rest is also its output.
    reg::key_ref base = attributes->RootDirectory != nullptr
                            ? reg::resolve(static_cast<HKEY>(attributes->RootDirectory))
                            : hive_of(std::wstring(rest), rest);
    const auto components = reg::split_key_path(rest.c_str());
    reg::check_injected("NtOpenKey", base, rest);
    *key = reg::insert_key(base.hive, base.hive->find(base.row, components), access);
    return STATUS_SUCCESS;
  });
}

NTSTATUS NtQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                    ULONG* result_length) {
  return guarded_native([&]() -> NTSTATUS {
    if (information_class != KeyNameInformation) return STATUS_INVALID_INFO_CLASS;
    // A null buffer of length 0 is allowed, so a caller can ask for the size first.
    if (result_length == nullptr || (information == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    const reg::key_ref ref = reg::resolve(static_cast<HKEY>(key));
    reg::check_injected("NtQueryKey", ref);
    // A handle can outlive its key; without this check the name held in the row would still be
    // reported after deletion.
    ref.hive->check_alive(ref.row.id);
    const std::u16string name = native_name_of(ref);
    const auto name_bytes = static_cast<ULONG>(name.size() * sizeof(char16_t));
    constexpr ULONG header = offsetof(KEY_NAME_INFORMATION, Name);
    *result_length = header + name_bytes;
    // The needed size is already stored, so both short-buffer results tell it. For
    // \REGISTRY\MACHINE that is 4 + 17 * 2 = 38 bytes.
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<unsigned char*>(information);
    // The header carries the full name length even when the name below is cut.
    std::memcpy(out, &name_bytes, sizeof name_bytes);
    std::memcpy(out + header, name.data(), std::min(name_bytes, length - header));
    // The subtraction cannot wrap, since lengths under the header have returned. A 16-byte buffer
    // holds 12 bytes of name, six characters.
    return length - header < name_bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
  });
}

NTSTATUS NtDeleteKey(HANDLE key) {
  return guarded_native([&]() -> NTSTATUS {
    const reg::key_ref ref = reg::resolve(static_cast<HKEY>(key));
    // The right is that of the handle as it was opened, so a key opened for reading cannot be
    // deleted through it.
    reg::require_access(ref, DELETE);
    reg::check_injected("NtDeleteKey", ref);
    ref.hive->delete_key(ref.row);
    return STATUS_SUCCESS;
  });
}

NTSTATUS NtClose(HANDLE handle) {
  // The injected number is returned as the status itself, without the mapping from Win32 codes.
  if (auto error = detail::injected_failure("NtClose")) return static_cast<NTSTATUS>(*error);
  return detail::remove_handle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

}  // namespace qel::platform
