#include "settings/paths/property_path.h"

#include <algorithm>
#include <utility>

#include "log/log_client.h"
#include "settings/property_error.h"
#include "settings/storage/keys.h"

namespace qel::settings_lite {
namespace {

constexpr std::wstring_view kSchemeSeparator = L"://";

// These views borrow the text given to split_path and are good only while it lives; a part that is
// absent stays an empty view.
struct parts {
  std::wstring_view scheme, store, section, key;
};

// Splits without unescaping: the scheme before the first "://", the store up to the next "/",
// then the section up to the LAST "/" and the key after it.
parts split_path(std::wstring_view text) {
  parts result;
  if (text.empty()) return result;
  const std::size_t separator = text.find(kSchemeSeparator);
  if (separator == text.npos) {
    result.scheme = text;
    return result;
  }
  result.scheme = text.substr(0, separator);
  const std::wstring_view rest = text.substr(separator + kSchemeSeparator.size());
  if (rest.empty()) return result;
  const std::size_t store_end = rest.find(L'/');
  result.store = rest.substr(0, store_end);
  if (store_end == rest.npos) return result;
  const std::wstring_view remainder = rest.substr(store_end + 1);
  if (remainder.empty()) return result;
  // "A/B/Key" splits at index 3 into section "A/B" and key "Key". "/Key" splits at 0 into an empty
  // section and a key, which compose then drops.
  const std::size_t last = remainder.rfind(L'/');
  if (last == remainder.npos) {
    result.section = remainder;
    return result;
  }
  result.section = remainder.substr(0, last);
  result.key = remainder.substr(last + 1);
  return result;
}

// The next `count` characters of `text` from `position`, clamped; moves past them and `skip`.
std::wstring_view take(std::wstring_view text, std::size_t& position, std::size_t count, std::size_t skip) {
  const std::wstring_view piece = text.substr(position, std::min(count, text.size() - position));
  position = std::min(text.size(), position + std::min(count, text.size() - position) + skip);
  return piece;
}

}  // namespace

PropertyPath::PropertyPath(std::wstring_view text) {
  const parts found = split_path(text);
  compose(found.scheme, found.store, found.section, found.key);
}

PropertyPath::PropertyPath(std::wstring_view scheme, std::wstring_view store, std::wstring_view section,
                           std::wstring_view key) {
  compose(scheme, store, section, key);
}

PropertyPath::PropertyPath(const PropertyPath& other) : text_(other.text_) {
  setParts(other.scheme_.size(), other.store_.size(), other.section_.size());
}

// The views of other still hold their lengths once its text has moved away. Only those lengths are
// read, and they must be read before other is reset.
PropertyPath::PropertyPath(PropertyPath&& other) noexcept : text_(std::move(other.text_)) {
  setParts(other.scheme_.size(), other.store_.size(), other.section_.size());
  other.setParts(0, 0, 0);
}

PropertyPath& PropertyPath::operator=(const PropertyPath& other) {
  if (this == &other) return *this;
  text_ = other.text_;
  setParts(other.scheme_.size(), other.store_.size(), other.section_.size());
  return *this;
}

PropertyPath& PropertyPath::operator=(PropertyPath&& other) noexcept {
  // Without this test a self-move would reach the clear below and lose the path.
  if (this == &other) return *this;
  text_ = std::move(other.text_);
  setParts(other.scheme_.size(), other.store_.size(), other.section_.size());
  other.text_.clear();
  other.setParts(0, 0, 0);
  return *this;
}

void PropertyPath::compose(std::wstring_view scheme, std::wstring_view store, std::wstring_view section,
                           std::wstring_view key) {
  // Built aside first: the arguments may view the current text.
  std::wstring text;
  text.reserve(scheme.size() + kSchemeSeparator.size() + store.size() + section.size() + key.size() + 3);
  text.append(scheme).append(kSchemeSeparator).append(store);
  const bool has_section = !store.empty() && !section.empty();
  if (has_section) {
    text.append(1, L'/').append(section);
    // A key-less section that holds "/" would parse back as section and key: a trailing "/"
    // keeps the split where it was.
    if (!key.empty() || section.find(L'/') != section.npos) text.append(1, L'/').append(key);
  }
  const std::size_t lengths[] = {scheme.size(), store.size(), has_section ? section.size() : 0};
  text_ = std::move(text);
  setParts(lengths[0], lengths[1], lengths[2]);
}

void PropertyPath::setParts(std::size_t scheme_length, std::size_t store_length, std::size_t section_length) {
  scheme_ = store_ = section_ = key_ = {};
  // A zero length ends the cut and leaves the later parts empty, whatever their lengths. The text
  // "://" therefore has no parts at all.
  if (scheme_length == 0) return;
  const std::wstring_view text = text_;
  std::size_t position = 0;
  scheme_ = take(text, position, scheme_length, kSchemeSeparator.size());
  if (store_length == 0) return;
  store_ = take(text, position, store_length, 1);
  if (section_length == 0) return;
  section_ = take(text, position, section_length, 1);
  // The key needs no length: it is what follows the section and its "/". After the trailing "/" of
  // "A/B/" nothing is left, so the key is empty.
  key_ = text.substr(position);
}

}  // namespace qel::settings_lite

namespace qel::settings {
namespace {

#define QEL_WHITELABEL_SITE QEL_LOG_SITE("whitelabel", "5E771A6B")

[[noreturn]] void throw_invalid_path() { throw exceptions::property_error(4317, L"Path is not valid"); }

void warn_company_specific(const wchar_t* what, const PropertyPath& path, const wchar_t* advice,
                           const log::LogSite& site) {
  log::Stream(log::level::warning, site) << what << path.GetText() << advice;
}

}  // namespace

// The base class is built first, so getScheme already views the composed text when the type is
// looked up.
PropertyPath::PropertyPath(std::wstring_view text)
    : settings_lite::PropertyPath(text), type_(settings::GetStoreType(getScheme())) {}

PropertyPath::PropertyPath(StoreType type, std::wstring_view store, std::wstring_view section, std::wstring_view key)
    : settings_lite::PropertyPath(GetSchemeName(type), store, section, key), type_(type) {}

PropertyPath::PropertyPath(const settings_lite::PropertyPath& path)
    : settings_lite::PropertyPath(path), type_(settings::GetStoreType(getScheme())) {}

bool PropertyPath::IsValid() const {
  if (type_ == StoreType::Unknown || getStore().empty()) return false;
  return getKey().empty() || !getSection().empty();
}

const std::wstring& PropertyPath::GetText() const {
  if (!IsValid()) throw_invalid_path();
  return getRawText();
}

// Sections are compared whole, not by prefix, so "Commo" does not match "Common". A filter with an
// unknown type and no parts matches any path.
bool PropertyPath::Matches(const PropertyPath& path) const {
  if (type_ != StoreType::Unknown && type_ != path.type_) return false;
  if (!getStore().empty() && !equal_no_case(getStore(), path.getStore())) return false;
  if (!getSection().empty() && !equal_no_case(getSection(), path.getSection())) return false;
  return getKey().empty() || equal_no_case(getKey(), path.getKey());
}

// The roles are the reverse of Matches: here the argument is the filter. Its type and store are
// compared without a wildcard, which the validity check makes possible by refusing a pattern that
// lacks either.
bool PropertyPath::IsMatchedBy(const PropertyPath& pattern) const {
  if (!pattern.IsValid()) throw_invalid_path();
  if (type_ != pattern.type_ || !equal_no_case(getStore(), pattern.getStore())) return false;
  if (!pattern.getSection().empty() && !equal_no_case(getSection(), pattern.getSection())) return false;
  return pattern.getKey().empty() || equal_no_case(getKey(), pattern.getKey());
}

void ReplaceCompanySpecificPath(PropertyPath& path) {
  if (path.GetStoreType() == StoreType::Config && path.getStore() == L"bexal5") {
    warn_company_specific(L"Attempted to use company-specific property path: ", path,
                          L". Please update 'bexal5' to 'settings", QEL_WHITELABEL_SITE);
    path.compose(path.getScheme(), L"settings", path.getSection(), path.getKey());
  }
  if (path.getScheme() == L"bexalcfg") {
    warn_company_specific(L"Attempted to use company-specific property schema: ", path,
                          L". Please update it to wzcfg://", QEL_WHITELABEL_SITE);
    path.compose(L"wzcfg", path.getStore(), path.getSection(), path.getKey());
  }
  if (path.getScheme() == L"bexaldef") {
    warn_company_specific(L"Attempted to use company-specific property schema: ", path,
                          L". Please update it to wzdef://", QEL_WHITELABEL_SITE);
    path.compose(L"wzdef", path.getStore(), path.getSection(), path.getKey());
  }
}

namespace detail {

std::wstring make_scheme_prefix(std::wstring_view scheme) { return std::wstring(scheme) + L"://"; }

// The extern declarations in the header give these constants external linkage, which const alone
// would not. Initialisers of namespace-scope objects in other files may run earlier and must not
// read them.
const std::wstring config_scheme_prefix = make_scheme_prefix(L"wzcfg");
const std::wstring defaults_scheme_prefix = make_scheme_prefix(L"wzdef");
const std::wstring registry_scheme_prefix = make_scheme_prefix(L"registry");

}  // namespace detail

}  // namespace qel::settings
