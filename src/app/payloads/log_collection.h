// The files of a log collection: the product's log folders, its persistent data and
// subscriptions folders, the setup folder's configuration files and, when the product keeps its
// settings in the registry, an ini dump of each settings store; then cut down by the file masks
// and the content filter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/payload.h"
#include "root/ini.h"
#include "root/registry.h"
#include "settings/settings_value.h"

namespace qel::bugreport {

// Fills `payload.files` (kind 2) and filters them with `file_filter` (the payload's masks) and
// the "contentfilter" option. Never throws. When the masks cannot be parsed nothing is kept:
// the collection fails closed, logged as "Failed to generate log file list".
void CollectLogFiles(Payload& payload, const std::wstring& file_filter);

// Whether the product keeps its settings in the registry; may write "UseRegistry" = 1 into the
// product's properties key (see the definition). Registry errors of the final write give false.
bool UseRegistry();

// The ini document (UTF-16LE) of the settings store `name`: each subkey of the product key's
// "properties\<name>" a section, each value a key. A missing store gives an empty document.
ini::IniFile DumpRegistryStore(const std::wstring& name);

// Fills `section` from the subkeys of `key` at every depth; values that have no text form or
// cannot be read are left out.
void ExportRegistryKey(const registry::opened_key& key, ini::IniFile::Node& section);

// The value by its registry type (string, binary, DWORD, multi-string, QWORD); another type
// throws qel::exceptions::error 50.
std::optional<settings_lite::Value> ReadRegistryValue(const registry::opened_key& key, const std::wstring& name);

}  // namespace qel::bugreport
