// The kinds of settings store and what each kind is: its scheme, whether the service caches and
// announces its values, whether its texts may be quoted and whether its name becomes a file name.
// Every question about a store type is answered from the one table in the .cc.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::settings {

// The kind of store a path names; the number the store access log prints.
enum class StoreType : std::uint32_t {
  Unknown = 0,   // no scheme: every path of this type is invalid
  Config = 1,    // "wzcfg" (also "bexalcfg" on input): user settings, one ini file per store
  Defaults = 2,  // "wzdef" (also "bexaldef" on input): one ".def" file per store
  Registry = 3,  // "registry"
  IniFile = 4,   // a raw ini file named by its path; never reached through a path text
  Memory = 5,    // "mem"
  ResConfig = 6  // "rescfg"
};

// The types 1 to 6: a store that the store server can reach.
bool IsStoreType(StoreType type);
// The stores whose values the service caches and whose changes it announces: every store type
// but the registry's and the unknown one (1, 2, 4, 5 and 6).
bool IsCachedAndWatchedType(StoreType type);
// The stores kept in ini-form files, whose text values come without their outer quotes when
// two quotes of one kind surround them ("''text''" reads as "'text'"): 1, 2, 4 and 6.
bool KeepsQuotedTexts(StoreType type);
// The stores whose names become file names in the configured folders (1, 2 and 6).
bool NamesAFile(StoreType type);

// The scheme table: "wzcfg" 1, "wzdef" 2, "mem" 5, "registry" 3, "bexalcfg" 1, "bexaldef" 2,
// "rescfg" 6, compared exactly; anything else 0 after a warning on "settings".
StoreType GetStoreType(std::wstring_view scheme);
// The same table without the warning: 0 for an unknown scheme.
StoreType KnownStoreType(std::wstring_view scheme);
// "wzcfg", "wzdef", "registry", "mem", "rescfg"; property_error 13 "Store type is unknown" else.
std::wstring_view GetSchemeName(StoreType type);

}  // namespace qel::settings
