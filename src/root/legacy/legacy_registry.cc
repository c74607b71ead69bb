/*
 * Wraps the platform's registry calls so that callers get plain error codes, wide strings and
 * checked 32-bit numbers. A caller opens a key with RegOpenKeyByName, passes it to the two query
 * functions and closes it itself with RegCloseKey. The query functions write their output slot
 * only on success, so a caller's default survives a failed read.
 */
#include "root/legacy/legacy_registry.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/winerror.h"
#include "root/text.h"

namespace qel::root {
namespace {

using namespace qel::platform;

HKEY root_by_name(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  const std::wstring_view n(name);
  if (n == L"HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (n == L"HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  if (n == L"HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  if (n == L"HKEY_USERS") return HKEY_USERS;
  return nullptr;
}

}  // namespace

std::uint32_t RegOpenKeyByName(HKEY root, const wchar_t* root_name, const wchar_t* subkey, REGSAM access, HKEY* result,
                               bool* created) {
  // The name counts only when no handle was given; an unknown name leaves root null and ends in
  // the parameter error below.
  if (root == nullptr) root = root_by_name(root_name);
  if (root == nullptr || subkey == nullptr || result == nullptr) return ERROR_INVALID_PARAMETER;
  // Without a created slot a missing key is an error; with one, the key is made.
  if (created == nullptr) return static_cast<std::uint32_t>(RegOpenKeyExW(root, subkey, 0, access, result));
  DWORD disposition = 0;
  const LSTATUS status =
      RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, result, &disposition);
  *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  return static_cast<std::uint32_t>(status);
}

std::uint32_t RegQueryString(HKEY key, const wchar_t* value_name, std::wstring* value) {
  if (key == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> data(520);
  DWORD size = static_cast<DWORD>(data.size());
  LSTATUS status = RegQueryValueExW(key, value_name, nullptr, nullptr, data.data(), &size);
  if (status == ERROR_MORE_DATA) {
    // The failed read left the needed byte count in size. If the value grows again before this
    // second read, the error goes to the caller.
    data.resize(size + 2);
    size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(key, value_name, nullptr, nullptr, data.data(), &size);
  }
  // Below, an odd last byte is masked off, as UTF-16 units take two bytes: 21 bytes are read as
  // 20.
  if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  // The data is UTF-16LE, as the registry keeps strings.
  std::wstring text = from_utf16le(std::string_view(reinterpret_cast<const char*>(data.data()), size & ~DWORD{1}));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  *value = std::move(text);
  return ERROR_SUCCESS;
}

std::uint32_t RegQueryDword(HKEY key, const wchar_t* value_name, std::uint32_t* value) {
  if (key == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD data = 0, size = sizeof(data);
  const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
  if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  // Catches values shorter than 4 bytes; longer ones already failed in the query with
  // ERROR_MORE_DATA.
  if (size != sizeof(data)) return ERROR_INVALID_DATA;
  *value = data;
  return ERROR_SUCCESS;
}

}  // namespace qel::root
