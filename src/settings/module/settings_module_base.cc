// The property operations of the base: reads, reads with a default, writes, deletes, provider
// properties and enumeration, each under the failure rule.
#include "settings/module/settings_module_base.h"

#include "log/log_client.h"
#include "settings/caller_buffer.h"
#include "settings/property_error.h"
#include "settings/store_server/store_request.h"

namespace qel::settings {
namespace {

// Texts for the log when an operation fails. Deletes use the text for setting, so "Error setting
// property" in a log can also come from a delete.
constexpr const char* kGetText = "Error getting property";
constexpr const char* kSetText = "Error setting property";
constexpr const char* kGetProviderText = "Error getting provider property";
constexpr const char* kSetProviderText = "Error setting provider property";
constexpr const char* kEnumerateText = "Error enumerating properties";

// A value from the built-in defaults is a value as well.
bool succeeded(std::uint32_t code) {
  // Code 3567 is therefore not an error for a caller: the output has been filled, and the code
  // only tells where the value came from. A plain test against 0 would throw such values away.
  return code == result_code::success || code == result_code::from_built_in_defaults;
}

// Arguments are refused by throwing, so the check helpers need no return value and must be called
// inside a RunGuarded body, which turns the exception into the caller's code.
[[noreturn]] void throw_invalid_argument() { throw exceptions::property_error(87); }

void require_text(const wchar_t* text) {
  // An empty text is refused like a null one. The null test has to come first, because the second
  // test reads the character.
  if (text == nullptr || *text == L'\0') throw_invalid_argument();
}

void require_buffer(const wchar_t* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) throw_invalid_argument();
}

// A key is optional only where a whole section may be meant.
void require_ini_location(const wchar_t* file, const wchar_t* section, const wchar_t* key, bool key_required = true) {
  require_text(file);
  require_text(section);
  if (key_required) require_text(key);
}

// The read's own code (0 or 3567) when the value fits, else 122.
std::uint32_t copy_to_buffer(const std::wstring& value, wchar_t* buffer, std::size_t size, std::uint32_t code) {
  const std::uint32_t copied = CopyToCallerBuffer(value, buffer, size);
  // A failed copy replaces the read's code: a built-in default that does not fit reports 122 and
  // no longer 3567.
  return copied == result_code::success ? code : copied;
}

// The caller's output changes only when the read succeeds.
template <typename T, typename Read>
std::uint32_t read_into(T& out, Read&& read) {
  // The read works on a temporary that starts empty or zero, so a read that fails halfway, or
  // throws, leaves the caller's variable as it was. The reads with a default depend on this: a
  // fallback of 30 is still 30 after a failed read.
  T value{};
  const std::uint32_t code = read(value);
  if (succeeded(code)) out = std::move(value);
  return code;
}

}  // namespace

namespace detail {

// Turns an exception into a result code after logging it. It is noexcept, so an exception leaving
// this function would end the process instead of reaching the caller.
std::uint32_t LogFailure(const char* log_text, const std::exception& failure) noexcept {
  log::LogException(log::level::error, QEL_LOG_SITE("settings", "A41C0E57"), failure, log_text);
  // An exception from the module's own coded family keeps its number, so a refused argument comes
  // back as 87. Other standard exceptions have no number to give and become the general code
  // below.
  if (const auto* coded = dynamic_cast<const exceptions::detail::base*>(&failure))
    return static_cast<std::uint32_t>(coded->code());
  return result_code::unexpected;
}

}  // namespace detail

template <typename T>
std::uint32_t SettingsModuleBase::ReadBody(const PropertyPath& path, T& out) {
  // The type of the output picks the ReadProperty overload, so T has to be one of its five types:
  // a string list, a text, a 64-bit or 32-bit integer, or a blob.
  return read_into(out, [&](T& value) { return ReadProperty(path, value); });
}

std::uint32_t SettingsModuleBase::ReadBoolBody(const PropertyPath& path, bool& out) {
  // There is no stored boolean type to ask for: the value is read as a 32-bit integer and anything
  // but zero counts as true, so 2 and -1 both give true. A failed read leaves the output alone.
  std::int32_t value = 0;
  const std::uint32_t code = ReadProperty(path, value);
  if (succeeded(code)) out = value != 0;
  return code;
}

std::uint32_t SettingsModuleBase::ReadBufferBody(const PropertyPath& path, wchar_t* buffer, std::size_t size) {
  std::wstring value;
  const std::uint32_t code = ReadProperty(path, value);
  // The buffer is written only after a successful read. The callers have checked the buffer
  // already, so this body does not repeat the test.
  return succeeded(code) ? copy_to_buffer(value, buffer, size, code) : code;
}

void SettingsModuleBase::RequireProviderProperties() const {
  // The mode is asked at each call, so a mode change takes effect with the next one. Modes 10 (8 +
  // 2) and 13 (8 + 4 + 1) both pass; mode 2 is refused with code 10.
  if (!integration_mode::AllowsProviderProperties(GetIntegrationMode())) throw exceptions::property_error(10);
}

std::uint32_t SettingsModuleBase::ConvertGuarded(const wchar_t* text, const char* log_text, bool rewrite,
                                                 std::optional<PropertyPath>& path) {
  // Conversion gets a guard of its own so that a caller can go on to the overload taking a
  // PropertyPath, which has its own guard. The path is set only when the conversion succeeds, so
  // callers must see code 0 before they dereference it.
  return RunGuarded(log_text, [&] {
    path = ToPropertyPath(text, rewrite);
    return result_code::success;
  });
}

// ---- Reads by property path ----

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, StringList& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(path, out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, std::wstring& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(path, out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) {
  return RunGuarded(kGetText, [&] {
    // Checked before the read, so a null or zero-sized buffer costs no store access or request.
    require_buffer(buffer, size);
    return ReadBufferBody(path, buffer, size);
  });
}

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, std::int64_t& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(path, out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, std::int32_t& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(path, out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, bool& out) {
  return RunGuarded(kGetText, [&] { return ReadBoolBody(path, out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const PropertyPath& path, Blob& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(path, out); });
}

// ---- Reads by path text ----

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, StringList& out) {
  // The text is converted inside the guard, before the read starts: a text that cannot be
  // converted ends as a result code, and the output keeps its old value.
  return RunGuarded(kGetText, [&] { return ReadBody(ToModePropertyPath(path), out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, std::wstring& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(ToModePropertyPath(path), out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) {
  return RunGuarded(kGetText, [&] {
    // The buffer is checked before the path, so when both are bad the caller learns about the
    // buffer.
    require_buffer(buffer, size);
    return ReadBufferBody(ToModePropertyPath(path), buffer, size);
  });
}

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, std::int64_t& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(ToModePropertyPath(path), out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, std::int32_t& out) {
  return RunGuarded(kGetText, [&] { return ReadBody(ToModePropertyPath(path), out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, bool& out) {
  return RunGuarded(kGetText, [&] { return ReadBoolBody(ToModePropertyPath(path), out); });
}

std::uint32_t SettingsModuleBase::GetProperty(const wchar_t* path, Blob& out) {
  std::optional<PropertyPath> converted;
  // A nonzero code means the failure has been handled under the first guard; returning here keeps
  // the empty optional from being dereferenced.
  if (const auto code = ConvertGuarded(path, kGetText, RewritesPaths(), converted)) return code;
  return GetProperty(*converted, out);
}

// ---- Reads of raw ini files ----

std::uint32_t SettingsModuleBase::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 StringList& out) {
  return RunGuarded(kGetText, [&] {
    // File, section and key must all be non-empty here, so the ReadIniProperty overrides can count
    // on three usable texts.
    require_ini_location(file, section, key);
    return read_into(out, [&](StringList& value) { return ReadIniProperty(file, section, key, value); });
  });
}

std::uint32_t SettingsModuleBase::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 std::wstring& out) {
  return RunGuarded(kGetText, [&] {
    require_ini_location(file, section, key);
    return read_into(out, [&](std::wstring& value) { return ReadIniProperty(file, section, key, value); });
  });
}

std::uint32_t SettingsModuleBase::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 wchar_t* buffer, std::size_t size) {
  return RunGuarded(kGetText, [&] {
    require_buffer(buffer, size);
    require_ini_location(file, section, key);
    std::wstring value;
    const std::uint32_t code = ReadIniProperty(file, section, key, value);
    // Same rule as for paths: the buffer stays untouched when the read fails, and a value too long
    // for it turns the code into 122.
    return succeeded(code) ? copy_to_buffer(value, buffer, size, code) : code;
  });
}

std::uint32_t SettingsModuleBase::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 std::int64_t& out) {
  return RunGuarded(kGetText, [&] {
    require_ini_location(file, section, key);
    return read_into(out, [&](std::int64_t& value) { return ReadIniProperty(file, section, key, value); });
  });
}

std::uint32_t SettingsModuleBase::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 std::int32_t& out) {
  return RunGuarded(kGetText, [&] {
    require_ini_location(file, section, key);
    return read_into(out, [&](std::int32_t& value) { return ReadIniProperty(file, section, key, value); });
  });
}

std::uint32_t SettingsModuleBase::GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 Blob& out) {
  return RunGuarded(kGetText, [&] {
    require_ini_location(file, section, key);
    return read_into(out, [&](Blob& value) { return ReadIniProperty(file, section, key, value); });
  });
}

// ---- Reads with a default: the copy of the default is the output; no failure escapes ----

StringList SettingsModuleBase::GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) {
  StringList result = fallback;
  // The code is dropped on purpose: a failed read leaves the copy of the fallback in place. A
  // built-in default counts as a successful read, so it wins over the caller's fallback.
  GetProperty(path, result);
  return result;
}

std::wstring SettingsModuleBase::GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) {
  // Building a std::wstring from a null pointer is undefined, so a null fallback becomes an empty
  // text.
  std::wstring result = fallback != nullptr ? fallback : L"";
  GetProperty(path, result);
  return result;
}

std::int64_t SettingsModuleBase::GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) {
  // The parameter is the function's own copy and serves as the output; the caller's variable does
  // not change.
  GetProperty(path, fallback);
  return fallback;
}

std::int32_t SettingsModuleBase::GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) {
  GetProperty(path, fallback);
  return fallback;
}

Blob SettingsModuleBase::GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) {
  Blob result = fallback;
  GetProperty(path, result);
  return result;
}

StringList SettingsModuleBase::GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) {
  std::optional<PropertyPath> converted;
  // With no usable path there is nothing to read, so the fallback is the answer at once.
  if (ConvertGuarded(path, kGetText, RewritesPaths(), converted) != 0) return fallback;
  return GetPropertyOrDefault(*converted, fallback);
}

std::wstring SettingsModuleBase::GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) {
  std::optional<PropertyPath> converted;
  if (ConvertGuarded(path, kGetText, RewritesPaths(), converted) != 0) return fallback != nullptr ? fallback : L"";
  // A null fallback may be passed on as it is, since the overload for a PropertyPath makes the
  // same replacement.
  return GetPropertyOrDefault(*converted, fallback);
}

std::int64_t SettingsModuleBase::GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) {
  std::optional<PropertyPath> converted;
  if (ConvertGuarded(path, kGetText, RewritesPaths(), converted) != 0) return fallback;
  return GetPropertyOrDefault(*converted, fallback);
}

std::int32_t SettingsModuleBase::GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) {
  std::optional<PropertyPath> converted;
  if (ConvertGuarded(path, kGetText, RewritesPaths(), converted) != 0) return fallback;
  return GetPropertyOrDefault(*converted, fallback);
}

// Parsed without the old-spelling rewrite, whatever the mode.
Blob SettingsModuleBase::GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) {
  std::optional<PropertyPath> converted;
  if (ConvertGuarded(path, kGetText, false, converted) != 0) return fallback;
  return GetPropertyOrDefault(*converted, fallback);
}

bool SettingsModuleBase::IsPropertyMissing(const wchar_t* path) {
  // Stays false when a step below fails, so false means "present, or could not be found out", and
  // only true is a firm answer.
  bool missing = false;
  RunGuarded(kGetText, [&] {
    require_text(path);
    // Old spellings are rewritten here in every mode, not just with bit 8.
    const PropertyPath converted = ToPropertyPath(path, true);
    // Comes before the lookup, so a path refused here gives false and is not reported as missing.
    RequireKnownStoreType(converted);
    missing = !IsValuePresent(converted);
    return result_code::success;
  });
  return missing;
}

// ---- Writes and deletes ----

std::uint32_t SettingsModuleBase::SetProperty(const PropertyPath& path, const StringList& value) {
  // The value goes to the store layer without a check of its own; the guard's part is to turn an
  // exception from the write into a code.
  return RunGuarded(kSetText, [&] { return WriteProperty(path, value); });
}

std::uint32_t SettingsModuleBase::SetProperty(const PropertyPath& path, const std::wstring& value) {
  return RunGuarded(kSetText, [&] { return WriteProperty(path, value); });
}

std::uint32_t SettingsModuleBase::SetProperty(const PropertyPath& path, std::int64_t value) {
  return RunGuarded(kSetText, [&] { return WriteProperty(path, value); });
}

std::uint32_t SettingsModuleBase::SetProperty(const PropertyPath& path, std::int32_t value) {
  return RunGuarded(kSetText, [&] { return WriteProperty(path, value); });
}

std::uint32_t SettingsModuleBase::SetProperty(const PropertyPath& path, const Blob& value) {
  return RunGuarded(kSetText, [&] { return WriteProperty(path, value); });
}

std::uint32_t SettingsModuleBase::SetProperty(const wchar_t* path, const StringList& value) {
  std::optional<PropertyPath> converted;
  // Logged with the text for setting, so a path that cannot be converted shows up as a failed
  // write, and nothing has been written.
  if (const auto code = ConvertGuarded(path, kSetText, RewritesPaths(), converted)) return code;
  return SetProperty(*converted, value);
}

std::uint32_t SettingsModuleBase::SetProperty(const wchar_t* path, const std::wstring& value) {
  std::optional<PropertyPath> converted;
  if (const auto code = ConvertGuarded(path, kSetText, RewritesPaths(), converted)) return code;
  return SetProperty(*converted, value);
}

std::uint32_t SettingsModuleBase::SetProperty(const wchar_t* path, std::int64_t value) {
  std::optional<PropertyPath> converted;
  if (const auto code = ConvertGuarded(path, kSetText, RewritesPaths(), converted)) return code;
  return SetProperty(*converted, value);
}

std::uint32_t SettingsModuleBase::SetProperty(const wchar_t* path, std::int32_t value) {
  std::optional<PropertyPath> converted;
  if (const auto code = ConvertGuarded(path, kSetText, RewritesPaths(), converted)) return code;
  return SetProperty(*converted, value);
}

// Always rewritten, whatever the mode.
std::uint32_t SettingsModuleBase::SetProperty(const wchar_t* path, const Blob& value) {
  return RunGuarded(kSetText, [&] { return WriteProperty(ToPropertyPath(path, true), value); });
}

std::uint32_t SettingsModuleBase::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 const StringList& value) {
  return RunGuarded(kSetText, [&] {
    // A write needs a key, unlike DeleteIniProperty, where it may be left out.
    require_ini_location(file, section, key);
    return WriteIniProperty(file, section, key, value);
  });
}

std::uint32_t SettingsModuleBase::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 const std::wstring& value) {
  return RunGuarded(kSetText, [&] {
    require_ini_location(file, section, key);
    return WriteIniProperty(file, section, key, value);
  });
}

std::uint32_t SettingsModuleBase::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 std::int64_t value) {
  return RunGuarded(kSetText, [&] {
    require_ini_location(file, section, key);
    return WriteIniProperty(file, section, key, value);
  });
}

std::uint32_t SettingsModuleBase::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 std::int32_t value) {
  // Ini files have no 32-bit write of their own. Widening keeps the sign and the value, so -5 is
  // written as -5, and the 64-bit overload does the checks and holds the guard.
  return SetIniProperty(file, section, key, static_cast<std::int64_t>(value));
}

std::uint32_t SettingsModuleBase::SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                                 const Blob& value) {
  return RunGuarded(kSetText, [&] {
    require_ini_location(file, section, key);
    return WriteIniProperty(file, section, key, value);
  });
}

std::uint32_t SettingsModuleBase::DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                                           const wchar_t* key) {
  return RunGuarded(kSetText, [&] {
    // Only the section is checked. The key is passed on even when it is null or empty, and the
    // store number goes on unchecked, so RemoveKnownStoreProperty has to deal with both.
    require_text(section);
    return RemoveKnownStoreProperty(known_store, section, key);
  });
}

std::uint32_t SettingsModuleBase::DeleteProperty(const PropertyPath& path) {
  return RunGuarded(kSetText, [&] { return RemoveProperty(path); });
}

std::uint32_t SettingsModuleBase::DeleteProperty(const wchar_t* path) {
  std::optional<PropertyPath> converted;
  // As with writes, a failed conversion ends the call before anything is removed.
  if (const auto code = ConvertGuarded(path, kSetText, RewritesPaths(), converted)) return code;
  return DeleteProperty(*converted);
}

std::uint32_t SettingsModuleBase::DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) {
  return RunGuarded(kSetText, [&] {
    // Passing false lets a null or empty key through, which may mean the whole section; a caller
    // that loses its key by accident is not stopped here. File and section are still required.
    require_ini_location(file, section, key, false);
    return RemoveIniProperty(file, section, key);
  });
}

// ---- Provider properties: only while mode bit 8 is set; the path is always rewritten ----

std::uint32_t SettingsModuleBase::GetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t& out) {
  return RunGuarded(kGetProviderText, [&] {
    // The mode is tested before the arguments, so without bit 8 the answer is 10 even when the
    // provider or the path is bad as well.
    RequireProviderProperties();
    require_text(provider);
    const PropertyPath converted = ToPropertyPath(path, true);
    return read_into(out, [&](std::int32_t& value) { return ReadProviderProperty(provider, converted, value); });
  });
}

std::uint32_t SettingsModuleBase::GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                                      std::size_t size) {
  return RunGuarded(kGetProviderText, [&] {
    require_buffer(buffer, size);
    // From here on each failure before the copy leaves an empty text in the buffer, unlike
    // GetProperty, which keeps the old contents. The buffer check must come first, because this
    // line writes to it. In mode 2 a good buffer is emptied and the code is 10, while a null
    // buffer gives 87.
    buffer[0] = L'\0';
    RequireProviderProperties();
    require_text(provider);
    const PropertyPath converted = ToPropertyPath(path, true);
    std::wstring value;
    const std::uint32_t code = ReadProviderProperty(provider, converted, value);
    return succeeded(code) ? copy_to_buffer(value, buffer, size, code) : code;
  });
}

std::uint32_t SettingsModuleBase::SetProviderProperty(const wchar_t* provider, const wchar_t* path,
                                                      std::int32_t value) {
  return RunGuarded(kSetProviderText, [&] {
    RequireProviderProperties();
    require_text(provider);
    // The path is converted only after the mode and the provider name have passed, and the write
    // starts only if the conversion succeeds.
    return WriteProviderProperty(provider, ToPropertyPath(path, true), value);
  });
}

std::uint32_t SettingsModuleBase::SetProviderProperty(const wchar_t* provider, const wchar_t* path,
                                                      const wchar_t* value) {
  return RunGuarded(kSetProviderText, [&] {
    RequireProviderProperties();
    require_text(provider);
    // Null is refused because the std::wstring below cannot be built from it. An empty text is a
    // valid value and is written.
    if (value == nullptr) throw_invalid_argument();
    return WriteProviderProperty(provider, ToPropertyPath(path, true), std::wstring(value));
  });
}

std::uint32_t SettingsModuleBase::EnumerateProperties(const PropertyPath& path, StringList& out) {
  // The names are collected in a temporary list: success replaces what the caller's list held and
  // does not append to it, and an enumeration that fails partway leaves that list unchanged.
  return RunGuarded(kEnumerateText,
                    [&] { return read_into(out, [&](StringList& value) { return ListProperties(path, value); }); });
}

}  // namespace qel::settings
