// One store operation's target: the store type, the store's physical location, the section, the
// key and, when the request was made from one, the property path.
#pragma once

#include <string>

#include "settings/paths/property_path.h"

namespace qel::settings {

class StoreRequest {
 public:
  // Type, section and key from the path, which is kept. property_error 87: "Invalid store
  // specified, check your property path" for type 0, "PhysicalPath cannot be empty", "Illegal
  // characters in path" for a carriage return or line feed in the physical path or the path.
  StoreRequest(const PropertyPath& path, std::wstring physical_path);
  // No property path. property_error 87: "Invalid store specified" for type 0, "PhysicalPath
  // cannot be empty", "Illegal characters in path" for a carriage return or line feed in the
  // physical path, the section or the key.
  StoreRequest(StoreType type, std::wstring physical_path, std::wstring section, std::wstring key);

  StoreType GetStoreType() const { return type_; }
  const std::wstring& PhysicalPath() const { return physical_path_; }
  const std::wstring& Section() const { return section_; }
  const std::wstring& Key() const { return key_; }

  // The kept path when it is valid; otherwise one composed from the scheme of the store type
  // (property_error 13 "Store type is unknown" for type 4), the store name (the last component
  // of the physical path, cut before its first "."), the section and the key.
  PropertyPath GetPropertyPath() const;

 private:
  StoreType type_;
  std::wstring physical_path_;
  std::wstring section_;
  std::wstring key_;
  PropertyPath path_;
};

// property_error 87 "Path schema points to an unknown store type" for a path of type 0.
void RequireKnownStoreType(const PropertyPath& path);

}  // namespace qel::settings
