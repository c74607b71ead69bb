// The registry wrapper of the whole system. A key is named by a key_vessel: an already opened
// handle, or a root with a subkey path, access rights (carrying the 32/64-bit view) and open
// options. Each operation opens what it needs, does one thing, closes what it opened, and turns
// a failing status into a qel::registry::exceptions error that names the key, view and value.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/winreg.h"
#include "root/exceptions.h"
#include "root/stack_string.h"

namespace qel::registry {

using platform::HKEY;

namespace exceptions {

// code: the failing status (a Windows error, or an NTSTATUS of the native calls), or -1.
QEL_EXCEPTION_KIND(registry_error, qel::exceptions::error);

// Code 2: "Registry key or value does not exist: " + description.
class key_not_exists : public registry_error {
 public:
  [[gnu::noinline]] explicit key_not_exists(const std::string& description);
  ~key_not_exists() override;
};

// Code 5: "Insufficient registry permissions: " + description.
class insufficient_permissions : public registry_error {
 public:
  [[gnu::noinline]] explicit insufficient_permissions(const std::string& description);
  ~insufficient_permissions() override;
};

// Code 1018: "Use of opened key which is scheduled for deletion: " + description.
class deleted_key : public registry_error {
 public:
  [[gnu::noinline]] explicit deleted_key(const std::string& description);
  ~deleted_key() override;
};

// Code -1: "Querying registry value (<name>), but queried different type than expected".
class bad_type_queried : public registry_error {
 public:
  [[gnu::noinline]] bad_type_queried(std::wstring_view value_name, std::uint32_t expected, std::uint32_t found);
  ~bad_type_queried() override;
  std::uint32_t expected() const noexcept { return expected_; }
  std::uint32_t found() const noexcept { return found_; }

 private:
  std::uint32_t expected_;
  std::uint32_t found_;
};

}  // namespace exceptions

// An open key handle. An owned one is closed with RegCloseKey when reset or destroyed (a failing
// close becomes the thread's last error); a borrowed one is never closed.
class opened_key {
 public:
  opened_key() noexcept = default;
  opened_key(HKEY handle, bool owned) noexcept : handle_(handle), owned_(owned) {}
  opened_key(opened_key&& other) noexcept;
  opened_key& operator=(opened_key&& other) noexcept;
  opened_key(const opened_key&) = delete;
  opened_key& operator=(const opened_key&) = delete;
  ~opened_key();

  HKEY get() const noexcept { return handle_; }
  bool owned() const noexcept { return owned_; }
  void reset() noexcept;

 private:
  HKEY handle_ = nullptr;
  bool owned_ = false;
};

// A root (predefined or open key), a subkey path, access rights added to whatever an operation
// asks for (KEY_WOW64_64KEY 0x100 or KEY_WOW64_32KEY 0x200 choose the view) and the options of
// RegOpenKeyExW/RegCreateKeyExW (REG_OPTION_VOLATILE 1 for a key that is not stored on disk).
struct key_location {
  HKEY root = nullptr;
  root::stack_wstring<256> path;
  std::uint32_t access = 0;
  std::uint32_t options = 0;

  key_location() = default;
  key_location(HKEY root_key, std::wstring_view subkey, std::uint32_t access_rights = 0, std::uint32_t open_options = 0)
      : root(root_key), path(subkey), access(access_rights), options(open_options) {}
};

// The key argument of every operation. Empty only after a failed assignment; using an empty one
// throws std::bad_variant_access.
using key_vessel = std::variant<opened_key, key_location>;
using key_path = key_vessel;

namespace detail {
// The location a key argument names, or null when it is an open key.
inline const key_location* location_of(const key_vessel& key) { return std::get_if<key_location>(&key); }
}  // namespace detail

// The key argument for a handle the caller keeps open: the operation never closes it.
inline key_vessel borrow(const opened_key& key) { return opened_key(key.get(), false); }

// A value name: a view of NUL-terminated wide text.
class value_name_view {
 public:
  value_name_view(const wchar_t* text) : text_(text ? text : L"") {}
  value_name_view(const std::wstring& text) : text_(text) {}
  template <std::size_t N>
  value_name_view(const root::stack_wstring<N>& text) : text_(text.view()) {}
  const wchar_t* c_str() const noexcept { return text_.data(); }
  std::wstring_view view() const noexcept { return text_; }

 private:
  std::wstring_view text_;
};

struct raw_value_view {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};
struct raw_utf16_value {
  std::uint32_t type = 0;
  std::vector<char16_t> data;
};
struct raw_string_value {
  std::uint32_t type = 0;
  std::wstring data;
};
// Selects the UTF-16 form of query_raw_value.
struct utf16_units_t {};
inline constexpr utf16_units_t utf16_units{};

struct ValueEntry {
  std::wstring name;
  std::uint32_t type = 0;
};

struct multiple_values {
  std::vector<platform::VALENTW> entries;  // ve_valueptr points into buffer
  std::vector<std::uint8_t> buffer;
};

constexpr std::uint32_t to_value_type(std::uint32_t type) { return type; }

// Opening and existence. Errors: "Cannot open registry key", "Cannot create registry key".
opened_key open_key(const key_vessel& key, std::uint32_t access);
opened_key open_key(const key_location& location);
// Creates missing keys; a denied create (5) is tried once more with REG_OPTION_BACKUP_RESTORE.
opened_key create_key(const key_location& location);
// Never throws for an existing vessel (a denied key is false).
bool key_exists(const key_vessel& key);
opened_key open_local_machine_key(std::wstring_view path);

// Typed reads (opened with KEY_QUERY_VALUE). A value of another type is bad_type_queried.
std::uint32_t get_dword(const key_vessel& key, value_name_view name);
std::uint64_t get_qword(const key_vessel& key, value_name_view name);
// Types 1, 2 and 6, trailing NULs removed; type 2 with '%' is expanded from the environment.
std::wstring get_string(const key_vessel& key, value_name_view name);
std::vector<std::uint8_t> get_binary(const key_vessel& key, value_name_view name);
std::uint32_t get_value_type(const key_vessel& key, value_name_view name);
// Any std::exception gives false and leaves `value` untouched. A key that cannot be opened, and
// for numbers a missing value or one of another type, answers false without an exception (frequent
// answers: a product's optional settings).
bool try_get_dword(const key_vessel& key, value_name_view name, std::uint32_t& value);
bool try_get_string(const key_vessel& key, value_name_view name, std::wstring& value);

// Raw reads that cope with a value growing between calls (at most five retries, then
// "Cannot query registry data due to '<name>' value changed too often").
raw_value_view query_raw_value(const opened_key& key, value_name_view name);
raw_utf16_value query_raw_value(const opened_key& key, value_name_view name, utf16_units_t);
raw_string_value query_raw_string(const opened_key& key, value_name_view name);
// The entries' names are filled by the caller; an owned key is closed afterwards.
multiple_values get_multiple_values(opened_key key, std::vector<platform::VALENTW> entries);

std::vector<std::wstring> enum_subkeys(const key_vessel& key);
std::vector<ValueEntry> enum_value_names(const key_vessel& key);

// One value as a custom walk hands it to its visitor; the views live only during the call.
struct custom_raw_value_view {
  std::wstring_view name;
  std::uint32_t type = 0;
  std::span<const std::uint8_t> data;
};

// The types a custom walk visits: string (1), binary (3), 32-bit number (4), multi-string (7)
// and 64-bit number (11).
bool is_custom_value_type(std::uint32_t type);

// Visits the key's values of those types in index order, all read with one multiple-value
// query; the visitor returns false to stop. A value that vanished between the listing and the
// query makes the walk visit nothing and return false (the caller's view of the key would be
// incomplete); true otherwise. Other failures throw.
bool walk_all_values_custom(const key_vessel& key, const std::function<bool(const custom_raw_value_view&)>& visitor);

// A raw value as one of the wrapper's kinds: a 32-bit number (4), a 64-bit number (11), text
// without its trailing NULs (1), the texts of a multi-string (7), and the bytes of any other
// type. A number shorter than its width is zero-extended and one longer is cut to it; text
// takes size / 2 UTF-16 units. Never reads beyond the data.
using raw_value_kind =
    std::variant<std::uint32_t, std::uint64_t, std::wstring, std::vector<std::wstring>, std::vector<std::uint8_t>>;
namespace detail {
raw_value_kind decode_raw_value(std::uint32_t type, std::span<const std::uint8_t> data);
}  // namespace detail

// The visitor gets the decoded kind as an lvalue it may take from (std::exchange leaves it empty).
template <typename Visitor>
decltype(auto) visit_raw_value(const custom_raw_value_view& raw, Visitor&& visitor) {
  raw_value_kind kind = detail::decode_raw_value(raw.type, raw.data);
  return std::visit(std::forward<Visitor>(visitor), kind);
}

// A location is created first (so a missing key comes into being).
void set_value(const key_vessel& key, value_name_view name, const void* data, std::uint32_t size, std::uint32_t type);
// Deleting a missing value (or a value of a missing key) succeeds.
void delete_value(const key_vessel& key, value_name_view name);
// Removes every subkey and value; the key stays.
void delete_tree(const key_vessel& key);
// Removes the key with everything below it through the native key functions.
void delete_key(const key_vessel& key, bool ignore_missing);

// message + " (on [32-bit |64-bit ]path: ROOT\path)" + " (on value: name)".
std::wstring describe_key(std::wstring_view message, const key_location* location = nullptr,
                          std::wstring_view value_name = {});
// Returns for 0; otherwise throws key_not_exists (2), insufficient_permissions (5),
// deleted_key (1018) or registry_error with the status as code.
void throw_on_error(std::int32_t status, std::wstring_view message, const key_location* location = nullptr,
                    std::wstring_view value_name = {});

// One value of an open key (borrowed, never closed here).
class key {
 public:
  key(HKEY handle, std::wstring value_name) : handle_(handle), value_name_(std::move(value_name)) {}
  std::vector<std::wstring> read_multi_string() const;
  std::uint64_t query_qword() const;
  std::uint64_t query_value() const { return query_qword(); }
  std::uint32_t query_dword() const;
  // Opens the location with KEY_QUERY_VALUE added to its access.
  static opened_key reopen(const key_location& location);

 private:
  HKEY handle_;
  std::wstring value_name_;
};

namespace detail {
// The texts of a multi-string value: empty with fewer than two NUL units; each NUL ends one text
// (empty texts kept); the split stops after the NUL that is the last or second-to-last unit, and
// a last text without a NUL behind it is still taken.
std::vector<std::wstring> split_multi_string(std::span<const char16_t> units);
}  // namespace detail

}  // namespace qel::registry
