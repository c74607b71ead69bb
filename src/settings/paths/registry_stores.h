// The stores of the scheme "registry": each store name stands for a root key and a base subkey.
#pragma once

#include <string>
#include <string_view>

#include "platform/winreg.h"

namespace qel::settings {

// "LocalMachine" and "ControlSet" HKEY_LOCAL_MACHINE, "CurrentUser" HKEY_CURRENT_USER,
// "ClassesRoot" HKEY_CLASSES_ROOT; names compare with case. Any other name:
// property_error 87 "Invalid registry store string".
platform::HKEY GetRegistryRoot(std::wstring_view store);

// "ControlSet" SYSTEM\CurrentControlSet, "ClassesRoot" the product's persistent-storage key
// name, any other name "SOFTWARE\" followed by the company folder name.
std::wstring GetRegistryBaseKey(std::wstring_view store);

}  // namespace qel::settings
