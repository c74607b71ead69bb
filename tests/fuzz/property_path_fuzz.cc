// Property paths from any text: parsing, validity, the text and matching never crash; a path
// taken from another process either is refused or names a file store inside its folder; a
// pattern another process announces is either refused or a valid path of a watched store, and a
// watch list holding it matches exactly what the pattern matches; names (the two halves, and the
// store, section and key of the two paths) that compare equal hash alike, as the settings tables
// need.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "root/text.h"
#include "settings/module/watch_list.h"
#include "settings/paths/property_path.h"
#include "settings/property_error.h"
#include "settings/storage/keys.h"
#include "settings/store_server/store_access.h"

namespace {

// A path from another process: refused with 4317 or 87, or valid with a file store that cannot
// leave its folder.
void check_outside_path(std::wstring_view text) {
  using qel::settings::StoreType;
  try {
    const qel::settings::PropertyPath path = qel::settings::ParseOutsidePath(text);
    if (!path.IsValid()) std::abort();
    const StoreType type = path.GetStoreType();
    if (type != StoreType::Config && type != StoreType::Defaults && type != StoreType::ResConfig) return;
    const std::wstring_view store = path.getStore();
    if (store.find_first_of(L"\\/:") != std::wstring_view::npos || store.find(L"..") != std::wstring_view::npos)
      std::abort();
  } catch (const qel::exceptions::property_error& refused) {
    if (refused.code() != 4317 && refused.code() != 87) std::abort();
  }
}

// An announced pattern (the first text) and a changed path (the second).
void check_announced_pattern(std::wstring_view pattern_text, std::wstring_view changed_text) {
  const std::optional<qel::settings::PropertyPath> pattern = qel::settings::WatchList::AnnouncedPattern(pattern_text);
  if (!pattern) return;
  if (!pattern->IsValid() || !qel::settings::IsCachedAndWatchedType(pattern->GetStoreType())) std::abort();
  qel::settings::WatchList list;
  list.AddAnnounced(1, {*pattern});
  const qel::settings::PropertyPath changed(changed_text);
  if (list.Matches(changed) != pattern->Matches(changed)) std::abort();
}

// A table of names finds one under the other exactly when they compare equal.
void check_name_keys(std::wstring_view left, std::wstring_view right) {
  const qel::settings::CiEqual equal;
  const qel::settings::CiHash hash;
  if (equal(left, right) && hash(left) != hash(right)) std::abort();
}

void check_part_keys(const qel::settings::PropertyPath& path, const qel::settings::PropertyPath& other) {
  check_name_keys(path.getStore(), other.getStore());
  check_name_keys(path.getSection(), other.getSection());
  check_name_keys(path.getKey(), other.getKey());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  try {
    text = qel::root::to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  check_outside_path(text);
  const std::size_t half = text.size() / 2;
  check_announced_pattern(std::wstring_view(text).substr(0, half), std::wstring_view(text).substr(half));
  check_name_keys(std::wstring_view(text).substr(0, half), std::wstring_view(text).substr(half));
  try {
    qel::settings::PropertyPath path(std::wstring_view(text).substr(0, half));
    qel::settings::PropertyPath other(std::wstring_view(text).substr(half));
    check_part_keys(path, other);
    path.Matches(other);
    if (path.IsValid()) {
      path.GetText();
      if (other.IsValid()) other.IsMatchedBy(path);
      qel::settings::ReplaceCompanySpecificPath(path);
    }
  } catch (const qel::exceptions::property_error&) {
  }
  return 0;
}
