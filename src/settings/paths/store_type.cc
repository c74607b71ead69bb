/*
 * Answers what a store type is and turns scheme texts into types, from two constant tables. One is
 * keyed by type and holds the single scheme used for output; the other is keyed by text and may
 * list several spellings of one type. An old spelling therefore comes back as the current one:
 * "bexalcfg" gives Config, and Config gives "wzcfg". A miss is an ordinary answer (false or
 * Unknown) except in GetSchemeName, which throws.
 */
#include "settings/paths/store_type.h"

#include <array>

#include "log/log_client.h"
#include "settings/property_error.h"

namespace qel::settings {
namespace {

struct store_type_facts {
  StoreType type;
  std::wstring_view scheme;  // empty: the type has none
  bool cached_and_watched;
  bool quoted_texts;
  bool names_a_file;
};

// clang-format off
constexpr std::array<store_type_facts, 6> kStoreTypes{{
    // type               scheme       cached  quoted  file name
    {StoreType::Config,    L"wzcfg",    true,   true,   true},
    {StoreType::Defaults,  L"wzdef",    true,   true,   true},
    {StoreType::Registry,  L"registry", false,  false,  false},
    {StoreType::IniFile,   L"",         true,   true,   false},
    {StoreType::Memory,    L"mem",      true,   false,  false},
    {StoreType::ResConfig, L"rescfg",   true,   true,   true},
}};
// clang-format on

// Null for a type outside the table.
const store_type_facts* facts_of(StoreType type) {
  // The returned pointer refers to the constant table itself, so it stays valid and nobody frees
  // it.
  for (const store_type_facts& facts : kStoreTypes)
    if (facts.type == type) return &facts;
  return nullptr;
}

struct scheme_entry {
  std::wstring_view scheme;
  StoreType type;
};

// The schemes a path text may carry: every type's own and the old spellings.
constexpr std::array<scheme_entry, 7> kSchemes{{{L"wzcfg", StoreType::Config},
                                                {L"wzdef", StoreType::Defaults},
                                                {L"mem", StoreType::Memory},
                                                {L"registry", StoreType::Registry},
                                                {L"bexalcfg", StoreType::Config},
                                                {L"bexaldef", StoreType::Defaults},
                                                {L"rescfg", StoreType::ResConfig}}};

}  // namespace

// A number cast to StoreType need not be an enumerator: 7 finds no row and gives false, as Unknown
// does.
bool IsStoreType(StoreType type) { return facts_of(type) != nullptr; }

bool IsCachedAndWatchedType(StoreType type) {
  const store_type_facts* facts = facts_of(type);
  return facts != nullptr && facts->cached_and_watched;
}

bool KeepsQuotedTexts(StoreType type) {
  const store_type_facts* facts = facts_of(type);
  return facts != nullptr && facts->quoted_texts;
}

bool NamesAFile(StoreType type) {
  const store_type_facts* facts = facts_of(type);
  return facts != nullptr && facts->names_a_file;
}

StoreType KnownStoreType(std::wstring_view scheme) {
  // The match is on the whole text and its case, so neither "Wzcfg" nor "wzcfg " matches "wzcfg".
  for (const scheme_entry& entry : kSchemes)
    if (entry.scheme == scheme) return entry.type;
  return StoreType::Unknown;
}

StoreType GetStoreType(std::wstring_view scheme) {
  const StoreType type = KnownStoreType(scheme);
  if (type == StoreType::Unknown)
    log::Stream(log::level::warning, QEL_LOG_SITE("settings", "5E771A6B")) << "using unknown schema " << scheme;
  return type;
}

std::wstring_view GetSchemeName(StoreType type) {
  const store_type_facts* facts = facts_of(type);
  // Two cases end here: a type without a row, such as 0 or 7, and IniFile, which has a row but an
  // empty scheme.
  if (facts == nullptr || facts->scheme.empty()) throw exceptions::property_error(13, L"Store type is unknown");
  return facts->scheme;
}

}  // namespace qel::settings
