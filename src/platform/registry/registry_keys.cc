/*
 * Turns an HKEY into a key_ref, which carries the hive, the key's row and the granted rights, and
 * supplies the steps that surround its use. resolve maps predefined values to a hive root or a
 * machine alias and looks up other handles, such as those insert_key makes. key_access expands
 * generic rights into the specific bits that require_access tests. Failures raised here are thrown
 * as a store_error that pairs a Win32 code with an NTSTATUS.
 */
#include "platform/registry/registry_keys.h"

#include "platform/detail/faults.h"
#include "platform/fileapi.h"
#include "platform/registry/registry_locations.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace qel::platform::detail::registry {
namespace {

// KEY_ALL_ACCESS leaves out the two WOW64 view bits, so they are added for predefined keys, which
// have no handle object to take rights from.
constexpr ACCESS_MASK all_key_rights = KEY_ALL_ACCESS | KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr std::size_t max_key_name_length = 255;

key_ref predefined(hive_kind kind) { return key_ref{hive::open(kind), key_row{}, all_key_rights, nullptr}; }

// A predefined key that is a key of the machine hive, made by the first write through it: until
// then it stands for a pending key, so that a reader neither makes the key nor the store (and
// takes no write lock).
key_ref machine_alias(const std::vector<std::wstring>& path) {
  key_ref machine = predefined(hive_kind::machine);
  // Searched again on each call, so the alias moves from the pending row to the real one as soon
  // as the key exists.
  if (std::optional<key_row> existing = machine.hive->find_existing(machine.row, path)) {
    machine.row = std::move(*existing);
    return machine;
  }
  std::wstring joined;
  for (const std::wstring& component : path) joined += (joined.empty() ? L"" : L"\\") + component;
  machine.row = key_row{pending_key, joined, fold_case(joined)};
  return machine;
}

key_ref classes_root() { return machine_alias({L"SOFTWARE", L"Classes"}); }

key_ref current_config() { return machine_alias({L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"}); }

// The rights one access bit stands for.
ACCESS_MASK rights_of(ACCESS_MASK bit) {
  switch (bit) {
    case GENERIC_READ:
      return KEY_READ;
    case GENERIC_WRITE:
      return KEY_WRITE;
    case GENERIC_EXECUTE:
      return KEY_EXECUTE;
    case GENERIC_ALL:
    // No per-key limit is consulted here: MAXIMUM_ALLOWED yields the same rights as GENERIC_ALL.
    case MAXIMUM_ALLOWED:
      return KEY_ALL_ACCESS;
    case KEY_QUERY_VALUE:
    case KEY_SET_VALUE:
    case KEY_CREATE_SUB_KEY:
    case KEY_ENUMERATE_SUB_KEYS:
    case KEY_NOTIFY:
    case KEY_CREATE_LINK:
    case KEY_WOW64_64KEY:
    case KEY_WOW64_32KEY:
    case DELETE:
    case READ_CONTROL:
    case 0x00040000:  // WRITE_DAC
    case 0x00080000:  // WRITE_OWNER
    case SYNCHRONIZE:
    case 0x01000000:  // ACCESS_SYSTEM_SECURITY
      return bit;
    default:
      // One unlisted bit, such as 0x40, rejects the whole request instead of being dropped.
      throw store_error{ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER};
  }
}

}  // namespace

// Runs when the last shared reference goes, so a key_ref from resolve that still holds the object
// delays the end of its watches.
key_object::~key_object() { end_watches_of(this); }

key_ref resolve(HKEY key) {
  const auto value = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(key));
  // Predefined handles are sign-extended 32-bit values: with 64-bit pointers 0xFFFFFFFF80000002
  // matches, while 0x0000000080000002 goes to the handle lookup. The mask takes in 0x80000000 to
  // 0x8000000F, and those without a case fail below with no lookup.
  if (reinterpret_cast<LONG_PTR>(key) == static_cast<LONG>(value) && (value & 0xFFFFFFF0u) == 0x80000000u) {
    switch (value) {
      case 0x80000000:
        return classes_root();
      case 0x80000001:
        return predefined(hive_kind::user);
      case 0x80000002:
        return predefined(hive_kind::machine);
      case 0x80000003:
        return predefined(hive_kind::users);
      case 0x80000005:
        return current_config();
      default:
        throw store_error{ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE};
    }
  }
  // The cast gives null for a handle to another kind of object as well as for an empty lookup
  // result, so both end as an invalid handle.
  auto object = std::dynamic_pointer_cast<key_object>(lookup_handle(key));
  if (!object) throw store_error{ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE};
  return key_ref{object->hive, object->row, object->access, object};
}

HKEY insert_key(const std::shared_ptr<registry::hive>& hive, key_row row, ACCESS_MASK access) {
  // A handle of its own to a predefined key's pending key (a predefined key opened with no
  // subkey) must find what is written through it later: the key is made now.
  if (row.id == pending_key) {
    bool created = false;
    row = hive->create(row, {}, false, created);
  }
  return static_cast<HKEY>(insert_handle(std::make_shared<key_object>(hive, std::move(row), access)));
}

void require_access(const key_ref& key, ACCESS_MASK needed) {
  // Every needed bit must be present; a partial overlap is denied.
  if ((key.access & needed) != needed) throw store_error{ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED};
}

ACCESS_MASK key_access(ACCESS_MASK desired) {
  ACCESS_MASK granted = 0;
  // The shift drops the top bit after 0x80000000, which makes bit zero and ends the loop.
  // GENERIC_READ with KEY_SET_VALUE becomes KEY_READ with KEY_SET_VALUE; a request of 0 grants 0.
  for (ACCESS_MASK bit = 1; bit != 0; bit <<= 1)
    if ((desired & bit) != 0) granted |= rights_of(bit);
  return granted;
}

std::vector<std::wstring> split_key_path(const wchar_t* path) {
  std::vector<std::wstring> components;
  if (path == nullptr || *path == L'\0') return components;
  std::wstring_view rest(path);
  // Just one trailing backslash is forgiven: "A\B\" gives A and B, but "A\\", "\A" and a lone "\"
  // leave an empty name and fail as a bad path.
  if (rest.back() == L'\\') rest.remove_suffix(1);
  for (;;) {
    const auto at = rest.find(L'\\');
    const std::wstring_view name = rest.substr(0, at);
    if (name.empty()) throw store_error{ERROR_BAD_PATHNAME, STATUS_OBJECT_PATH_SYNTAX_BAD};
    if (name.size() > max_key_name_length) throw store_error{ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER};
    components.emplace_back(name);
    if (at == std::wstring_view::npos) return components;
    rest.remove_prefix(at + 1);
  }
}

std::string subject_of(const key_ref& key, std::wstring_view more) {
  std::wstring path = unicode::utf8_to_wide(hive_root_name(key.hive->kind()));
  if (!key.row.path.empty()) path += L'\\' + key.row.path;
  if (!more.empty()) (path += L'\\') += more;
  return unicode::wide_to_utf8(path);
}

void check_injected(const char* function, const key_ref& key, std::wstring_view more) {
  // Returns before subject_of builds and converts the path, a cost otherwise paid on each call.
  if (!failure_source_installed()) return;
  if (const auto error = injected_failure(function, subject_of(key, more)))
    throw store_error{*error, static_cast<NTSTATUS>(*error)};
}

}  // namespace qel::platform::detail::registry
