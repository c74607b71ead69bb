// Descriptions of registry keys and the mapping of failing statuses to exceptions.
#include "root/registry.h"
#include "root/text.h"

namespace qel::registry {
namespace p = qel::platform;

namespace exceptions {

registry_error::~registry_error() = default;

// The return address is taken inside the constructor, which the header marks noinline. Inlined, it
// would belong to some outer caller instead of the code that throws. The same holds for the other
// kinds below.
key_not_exists::key_not_exists(const std::string& description)
    : registry_error(2, "Registry key or value does not exist: " + description, QEL_RETURN_ADDRESS()) {}
key_not_exists::~key_not_exists() = default;

insufficient_permissions::insufficient_permissions(const std::string& description)
    : registry_error(5, "Insufficient registry permissions: " + description, QEL_RETURN_ADDRESS()) {}
insufficient_permissions::~insufficient_permissions() = default;

deleted_key::deleted_key(const std::string& description)
    : registry_error(1018, "Use of opened key which is scheduled for deletion: " + description, QEL_RETURN_ADDRESS()) {}
deleted_key::~deleted_key() = default;

// The two type numbers are kept as fields and do not appear in the text, so a handler that wants
// to log them must call expected() and found().
bad_type_queried::bad_type_queried(std::wstring_view value_name, std::uint32_t expected, std::uint32_t found)
    : registry_error(
          -1, "Querying registry value (" + root::to_narrow(value_name) + "), but queried different type than expected",
          QEL_RETURN_ADDRESS()),
      expected_(expected),
      found_(found) {}
bad_type_queried::~bad_type_queried() = default;

}  // namespace exceptions

namespace {

// Compares handle values, so a predefined root is recognised but a root that is itself an opened
// key is not, and gets the fallback text.
const wchar_t* root_name(HKEY root) {
  struct named {
    std::uint32_t value;
    const wchar_t* name;
  };
  static constexpr named roots[] = {
      {0x80000000, L"HKEY_CLASSES_ROOT"},
      {0x80000001, L"HKEY_CURRENT_USER"},
      {0x80000002, L"HKEY_LOCAL_MACHINE"},
      {0x80000003, L"HKEY_USERS"},
      {0x80000004, L"HKEY_PERFORMANCE_DATA"},
      {0x80000005, L"HKEY_CURRENT_CONFIG"},
      {0x80000006, L"HKEY_DYN_DATA"},
      {0x80000050, L"HKEY_PERFORMANCE_TEXT"},
      {0x80000060, L"HKEY_PERFORMANCE_NLSTEXT"},
  };
  for (const auto& r : roots)
    if (root == p::detail::predefined_key(r.value)) return r.name;
  // The location's path is then relative to an unnamed key, and the message shows it behind this
  // placeholder.
  return L"<Unknown or opened key>";
}

// The 32-bit flag is tested first and wins if both are set. The trailing space lets the result
// stand directly before "path: ", and no flag adds nothing.
const wchar_t* view_of(std::uint32_t access) {
  if (access & p::KEY_WOW64_32KEY) return L"32-bit ";
  if (access & p::KEY_WOW64_64KEY) return L"64-bit ";
  return L"";
}

}  // namespace

// With access 0x100, root HKEY_LOCAL_MACHINE, path SOFTWARE\X and value Y, the message "Cannot
// open" becomes "Cannot open (on 64-bit path: HKEY_LOCAL_MACHINE\SOFTWARE\X) (on value: Y)". An
// unnamed default value adds no value part.
std::wstring describe_key(std::wstring_view message, const key_location* location, std::wstring_view value_name) {
  std::wstring text(message);
  if (location != nullptr) {
    ((((text += L" (on ") += view_of(location->access)) += L"path: ") += root_name(location->root)) += L'\\';
    (text += location->path.view()) += L')';
  }
  if (!value_name.empty()) ((text += L" (on value: ") += value_name) += L')';
  return text;
}

void throw_on_error(std::int32_t status, std::wstring_view message, const key_location* location,
                    std::wstring_view value_name) {
  // Leaves before any text is built, so callers can pass each status through here at little cost.
  if (status == 0) return;
  const std::string description = root::to_narrow(describe_key(message, location, value_name));
  // The cases are Windows error codes. A failing NTSTATUS is negative and therefore takes the
  // default branch, which keeps it as the exception's code.
  switch (status) {
    case 2:
      throw exceptions::key_not_exists(description);
    case 5:
      throw exceptions::insufficient_permissions(description);
    case 1018:
      throw exceptions::deleted_key(description);
    default:
      throw exceptions::registry_error(status, description.c_str());
  }
}

}  // namespace qel::registry
