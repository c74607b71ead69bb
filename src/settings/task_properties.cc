#include "settings/task_properties.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "platform/winuser.h"
#include "settings/caller_buffer.h"
#include "settings/dispatcher/property_dispatcher.h"
#include "settings/module/settings_module.h"
#include "settings/property_error.h"
#include "settings/store_server/store_access.h"

namespace qel::settings {
namespace {

constexpr const char* kGetTaskText = "Error getting task property";
constexpr const char* kSetTaskText = "Error setting task property";
constexpr std::wstring_view kResourcePrefix = L"*@";
// Stored labels name string resources from this number upwards.
constexpr std::uint32_t kFirstLabelResource = 1000;
constexpr std::uint32_t kLastResource = 0xFFFF;  // string resources have 16-bit numbers
constexpr int kLabelBufferSize = 512;

[[noreturn]] void refuse_argument() { throw exceptions::property_error(87); }

// The path with the task's identifier in place of the section wildcard.
PropertyPath for_task(const PropertyPath& path, const wchar_t* task) {
  if (path.getSection() != kTaskWildcard)
    throw exceptions::property_error(87, L"Task wildcard not found in property path");
  return PropertyPath(path.GetStoreType(), path.getStore(), task, path.getKey());
}

// Only a label or a comment may stand for a string resource of the caller's module.
bool may_name_resource(const PropertyPath& path, platform::HMODULE resources) {
  return resources != nullptr && (path.getKey() == L"Label" || path.getKey() == L"Comment");
}

// The resource number of a stored "*@<number>", when the rest is a number a string resource
// can have.
std::optional<platform::UINT> resource_number(std::wstring_view text) {
  if (!text.starts_with(kResourcePrefix)) return std::nullopt;
  const std::wstring_view digits = text.substr(kResourcePrefix.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (number > kLastResource) return std::nullopt;
  return number;
}

// "*@" and the number of the first string resource, from 1000 upwards, that equals the value;
// the search ends at the first resource that cannot be loaded or is empty.
std::wstring stored_label(platform::HMODULE resources, const wchar_t* value) {
  wchar_t text[kLabelBufferSize];
  for (std::uint32_t number = kFirstLabelResource; number <= kLastResource; ++number) {
    const int length = platform::LoadStringW(resources, number, text, kLabelBufferSize);
    if (length <= 0) break;
    if (std::wstring_view(text, static_cast<std::size_t>(length)) == value)
      return std::wstring(kResourcePrefix) + std::to_wstring(number);
  }
  return value;
}

int buffer_characters(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
}

}  // namespace

std::uint32_t TaskProperties::GetTaskStringProperty(platform::HMODULE resources, const wchar_t* task,
                                                    const wchar_t* path, wchar_t* buffer, std::size_t size) {
  return RunGuarded(kGetTaskText, [&] {
    if (buffer == nullptr || size == 0 || task == nullptr || path == nullptr) refuse_argument();
    const PropertyPath parsed = SettingsModuleBase::ToPropertyPath(path, true);
    std::wstring text;
    std::uint32_t result = result_code::not_found;
    if (module_.Defaults().GetDefault(parsed, text)) {
      result = dispatcher_.Read(for_task(parsed, task), text);
      if (result == result_code::not_found) result = result_code::success;  // the default stands
    }
    if (CopyToCallerBuffer(text, buffer, size) != result_code::success) result = result_code::buffer_too_small;
    if (const auto number = resource_number(text); number && may_name_resource(parsed, resources))
      platform::LoadStringW(resources, *number, buffer, buffer_characters(size));
    if (result == result_code::buffer_too_small) throw exceptions::property_error(122);
    return result;
  });
}

std::uint32_t TaskProperties::GetTaskDwordProperty(platform::HMODULE, const wchar_t* task, const wchar_t* path,
                                                   std::uint32_t* out) {
  return RunGuarded(kGetTaskText, [&] {
    if (out == nullptr || task == nullptr || path == nullptr) refuse_argument();
    const PropertyPath parsed = SettingsModuleBase::ToPropertyPath(path, true);
    std::int64_t value = 0;
    if (!module_.Defaults().GetDefault(parsed, value)) {
      *out = 0;
      return result_code::not_found;
    }
    std::uint32_t result = dispatcher_.Read(for_task(parsed, task), value);
    if (result == result_code::not_found) result = result_code::success;
    *out = static_cast<std::uint32_t>(value);
    return result;
  });
}

std::uint32_t TaskProperties::SetTaskStringProperty(platform::HMODULE resources, const wchar_t* task,
                                                    const wchar_t* path, const wchar_t* value) {
  if (task == nullptr || path == nullptr || value == nullptr) return result_code::invalid_argument;
  return RunGuarded(kSetTaskText, [&] {
    const PropertyPath parsed = SettingsModuleBase::ToPropertyPath(path, true);
    const std::wstring stored = may_name_resource(parsed, resources) ? stored_label(resources, value) : value;
    return module_.SetProperty(for_task(parsed, task), stored);
  });
}

std::uint32_t TaskProperties::SetTaskDwordProperty(platform::HMODULE, const wchar_t* task, const wchar_t* path,
                                                   std::uint32_t value) {
  return RunGuarded(kSetTaskText, [&] {
    // Mended: a null path was read unchecked; it is refused like a null task.
    if (path == nullptr) refuse_argument();
    const PropertyPath parsed = SettingsModuleBase::ToPropertyPath(path, true);
    if (task == nullptr) refuse_argument();
    return module_.SetProperty(for_task(parsed, task), static_cast<std::int32_t>(value));
  });
}

}  // namespace qel::settings
