// The table of default values, one per normalised property path (paths that differ only in
// letter case share one). Every stored value carries the default marker.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "settings/paths/property_path.h"
#include "settings/settings_value.h"
#include "settings/storage/keys.h"

namespace qel::settings_lite {

class DefaultsStorage {
 public:
  using KeyFunction = std::function<PropertyPath(const PropertyPath&)>;

  // The front end installs its path normalisation; until then paths are taken as they are.
  void SetKeyFunction(KeyFunction key);

  // A copy of the stored value, marker included.
  std::optional<Value> Find(const PropertyPath& path) const;
  // Inserts, or replaces the stored value; true when inserted.
  bool Set(const PropertyPath& path, Value value);
  // property_error "attempted to add a default twice" (no code) for a path that has one, which
  // keeps its value.
  void AddOnce(const PropertyPath& path, Value value);
  // True when there was one.
  bool Remove(const PropertyPath& path);

 private:
  struct PathHash {
    std::size_t operator()(const PropertyPath& path) const noexcept {
      return static_cast<std::size_t>(settings::ci_hash(path.getRawText()));
    }
  };
  struct PathEqual {
    bool operator()(const PropertyPath& left, const PropertyPath& right) const {
      return settings::equal_no_case(left.getRawText(), right.getRawText());
    }
  };

  PropertyPath Key(const PropertyPath& path) const;

  KeyFunction key_;  // set once, before the table is shared
  mutable std::shared_mutex lock_;
  std::unordered_map<PropertyPath, Value, PathHash, PathEqual> values_;
};

}  // namespace qel::settings_lite
