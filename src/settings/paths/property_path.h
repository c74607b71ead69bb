// Property paths: scheme://store/section/key, the names of every setting of the system. The
// section may itself hold "/"; the key never does. Nothing is escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/paths/store_type.h"

namespace qel::settings_lite {

// The path as text with four views into the object's own text. Copies and moves derive the
// views again from the part lengths, so they never point into another object's text.
class PropertyPath {
 public:
  // The empty path: no text, four empty parts.
  PropertyPath() = default;
  // Parses the text (see the .cc) and composes it again; the object's text is the composed one.
  explicit PropertyPath(std::wstring_view text);
  PropertyPath(std::wstring_view scheme, std::wstring_view store, std::wstring_view section, std::wstring_view key);
  PropertyPath(const PropertyPath& other);
  PropertyPath(PropertyPath&& other) noexcept;
  PropertyPath& operator=(const PropertyPath& other);
  PropertyPath& operator=(PropertyPath&& other) noexcept;
  ~PropertyPath() = default;

  // Rebuilds text and views: "scheme://store", then "/section" only when store and section are
  // both non-empty, then "/key" only when the key is non-empty as well. A section that holds
  // "/" and has no key keeps a trailing "/", so that the text parses back to the same parts.
  // The arguments may view this object's own text.
  void compose(std::wstring_view scheme, std::wstring_view store, std::wstring_view section, std::wstring_view key);
  // Derives the four views from the text and the lengths of scheme, store and section; every
  // count is clamped to the characters that remain.
  void setParts(std::size_t scheme_length, std::size_t store_length, std::size_t section_length);

  std::wstring_view getScheme() const { return scheme_; }
  std::wstring_view getStore() const { return store_; }
  std::wstring_view getSection() const { return section_; }
  std::wstring_view getKey() const { return key_; }
  // The composed text, whatever the path's validity.
  const std::wstring& getRawText() const { return text_; }

 private:
  std::wstring text_;
  std::wstring_view scheme_, store_, section_, key_;
};

}  // namespace qel::settings_lite

namespace qel::settings {

// The path as the settings service uses it: the text and parts plus the store type.
class PropertyPath : public settings_lite::PropertyPath {
 public:
  PropertyPath() = default;
  // Parses; the store type comes from the scheme. Never throws for a bad path: an unknown
  // scheme gives type 0 and one warning "using unknown schema <scheme>" on "settings".
  explicit PropertyPath(std::wstring_view text);
  // property_error 13 "Store type is unknown" for a type without a scheme (0, 4, 7 and above).
  PropertyPath(StoreType type, std::wstring_view store, std::wstring_view section = {}, std::wstring_view key = {});
  // Text and parts copied, store type from the scheme.
  explicit PropertyPath(const settings_lite::PropertyPath& path);

  StoreType GetStoreType() const { return type_; }
  // compose leaves the type alone: a caller that changes the scheme sets it here.
  void SetStoreType(StoreType type) { type_ = type; }
  // Type not 0, a store, and a key only together with a section.
  bool IsValid() const;
  // The text; property_error 4317 "Path is not valid" for an invalid path.
  const std::wstring& GetText() const;
  // This path as a filter: a non-zero type must equal the path's; each non-empty part of the
  // filter must equal the path's ignoring case. No validity check.
  bool Matches(const PropertyPath& path) const;
  // This path against a pattern that must be valid (else 4317): equal types and stores; the
  // section and the key only when the pattern has them. Case is ignored.
  bool IsMatchedBy(const PropertyPath& pattern) const;

  // Same store type and the same text.
  friend bool operator==(const PropertyPath& left, const PropertyPath& right) {
    return left.type_ == right.type_ && left.getRawText() == right.getRawText();
  }

 private:
  StoreType type_ = StoreType::Unknown;
};

// Rewrites the old spellings in place: the store "bexal5" of a type-1 path becomes "settings",
// the schemes "bexalcfg" and "bexaldef" become "wzcfg" and "wzdef"; each step warns on
// "whitelabel". Reads the text through GetText, so an invalid old-spelled path throws 4317.
void ReplaceCompanySpecificPath(PropertyPath& path);

namespace detail {
// A scheme's prefix: the name followed by "://".
std::wstring make_scheme_prefix(std::wstring_view scheme);
// The prefixes of "wzcfg", "wzdef" and "registry", built before main runs.
extern const std::wstring config_scheme_prefix;
extern const std::wstring defaults_scheme_prefix;
extern const std::wstring registry_scheme_prefix;
}  // namespace detail

}  // namespace qel::settings
