// Deleting registry keys: the tree through RegDeleteTreeW, the key itself through the native
// key functions, so that a key is removed by its handle.
#include <algorithm>
#include <cstring>
#include <gsl/narrow>
#include <string>

#include "platform/ntregapi.h"
#include "root/handles.h"
#include "root/registry.h"

namespace qel::registry {
namespace p = qel::platform;

namespace {

// Covers clearing a key by handle: listing its subkeys, reading and removing its values. The right
// to delete the key itself is not included; delete_key asks for that on a second handle.
constexpr std::uint32_t tree_rights = p::KEY_QUERY_VALUE | p::KEY_SET_VALUE | p::KEY_ENUMERATE_SUB_KEYS;  // 0xB
constexpr p::ULONG name_buffer_size = 512;

using detail::location_of;

// An NTSTATUS is negative for warnings and errors, so a result that did not fit the buffer counts
// as failed too.
bool failed(p::NTSTATUS status) { return status < 0; }

// The kernel path of an open key, such as \REGISTRY\MACHINE\SOFTWARE\X (UTF-16).
std::u16string kernel_path(p::HKEY key, const key_vessel& vessel) {
  // Receives a 4-byte length followed by the name, which leaves 508 bytes, or 254 UTF-16 units. A
  // longer path makes the query fail and throw.
  alignas(8) unsigned char buffer[name_buffer_size] = {};
  p::ULONG length = 0;
  const p::NTSTATUS status = p::NtQueryKey(key, p::KeyNameInformation, buffer, name_buffer_size, &length);
  if (failed(status)) throw_on_error(status, L"Cannot query kernel mode registry key path", location_of(vessel));
  p::ULONG name_bytes = 0;
  std::memcpy(&name_bytes, buffer, sizeof name_bytes);
  // The reported length is in bytes, so it is halved for the units. The minimum keeps the copy
  // below inside the buffer.
  std::u16string path(std::min<p::ULONG>(name_bytes, name_buffer_size - 4) / 2, u'\0');
  std::memcpy(path.data(), buffer + 4, path.size() * 2);
  return path;
}

// A native key handle, closed with NtClose on every path.
struct native_traits {
  using handle_type = p::HANDLE;
  static handle_type invalid() { return nullptr; }
  static void close(handle_type handle) { p::NtClose(handle); }
};
using native_handle = handles::unique_handle<native_traits>;

}  // namespace

// Passing no subkey to RegDeleteTreeW empties the opened key itself and leaves it in place.
void delete_tree(const key_vessel& key) {
  const opened_key opened = open_key(key, tree_rights);
  throw_on_error(p::RegDeleteTreeW(opened.get(), nullptr), L"Cannot delete registry key tree", location_of(key));
}

// Empties the key first, since the native delete refuses a key that still has subkeys, then
// reopens it by kernel path with the DELETE right and removes it.
void delete_key(const key_vessel& key, bool ignore_missing) {
  try {
    const opened_key opened = open_key(key, tree_rights);
    delete_tree(borrow(opened));
    // Taken from the open handle, so the location's root and view are already resolved in it. It
    // must outlive attributes, which points to its characters through name.
    std::u16string path = kernel_path(opened.get(), key);
    // UNICODE_STRING counts bytes and needs no terminating NUL; a path of 30 units gives 60.
    const auto bytes = gsl::narrow<p::USHORT>(path.size() * 2);
    p::UNICODE_STRING name{bytes, bytes, path.data()};
    p::OBJECT_ATTRIBUTES attributes{sizeof(p::OBJECT_ATTRIBUTES), nullptr, &name,
                                    p::OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
    p::HANDLE handle = nullptr;
    const bool open_failed = failed(p::NtOpenKey(&handle, p::DELETE, &attributes));
    // Takes ownership before the check so that the throw below cannot leak it. After a failed open
    // the handle is expected to be null, the value that counts as invalid.
    const native_handle native(handle);
    if (open_failed) throw exceptions::registry_error("Unable to open registry key handle using NtOpenKey");
    throw_on_error(p::NtDeleteKey(native.get()), L"Cannot delete registry key", location_of(key));
  } catch (const exceptions::key_not_exists&) {
    // Covers code 2 from opening or emptying the key. Native failures arrive as plain
    // registry_error and are thrown on even with ignore_missing set.
    if (!ignore_missing) throw;
  }
}

}  // namespace qel::registry
