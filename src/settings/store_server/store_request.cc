/*
 * Builds and checks the target of one store operation, from a property path or from separate
 * parts. Both constructors fill the members first and then check type, physical path and line
 * breaks in that order, so the first fault decides the message. Later calls rely on those checks
 * and turn the request back into a property path.
 */
#include "settings/store_server/store_request.h"

#include <utility>

#include "settings/property_error.h"

namespace qel::settings {
namespace {

bool has_line_break(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

[[noreturn]] void throw_illegal_characters() { throw exceptions::property_error(87, L"Illegal characters in path"); }

void require_physical_path(const std::wstring& physical_path) {
  if (physical_path.empty()) throw exceptions::property_error(87, L"PhysicalPath cannot be empty");
}

// The file or key name without its folder (either separator) and from its first "." on.
std::wstring_view store_name_of(std::wstring_view physical_path) {
  // "C:\data\settings.ini" gives "settings" and "store.a.b" gives "store"; without a dot, find
  // returns npos and the whole name stays. The result views the caller's text, which must outlive
  // it.
  const std::size_t separator = physical_path.find_last_of(L"\\/");
  std::wstring_view name = separator == std::wstring_view::npos ? physical_path : physical_path.substr(separator + 1);
  return name.substr(0, name.find(L'.'));
}

}  // namespace

StoreRequest::StoreRequest(const PropertyPath& path, std::wstring physical_path)
    : type_(path.GetStoreType()),
      physical_path_(std::move(physical_path)),
      section_(path.getSection()),
      key_(path.getKey()),
      path_(path) {
  if (type_ == StoreType::Unknown)
    throw exceptions::property_error(87, L"Invalid store specified, check your property path");
  require_physical_path(physical_path_);
  // The raw text is searched because it also covers the scheme and store, which the section and
  // key leave out.
  if (has_line_break(physical_path_) || has_line_break(path.getRawText())) throw_illegal_characters();
}

StoreRequest::StoreRequest(StoreType type, std::wstring physical_path, std::wstring section, std::wstring key)
    : type_(type), physical_path_(std::move(physical_path)), section_(std::move(section)), key_(std::move(key)) {
  if (type_ == StoreType::Unknown) throw exceptions::property_error(87, L"Invalid store specified");
  require_physical_path(physical_path_);
  if (has_line_break(physical_path_) || has_line_break(section_) || has_line_break(key_)) throw_illegal_characters();
}

PropertyPath StoreRequest::GetPropertyPath() const {
  // The parts constructor leaves path_ default-constructed, so its requests go on to the
  // composition below.
  if (path_.IsValid()) return path_;
  return PropertyPath(type_, store_name_of(physical_path_), section_, key_);
}

void RequireKnownStoreType(const PropertyPath& path) {
  if (path.GetStoreType() == StoreType::Unknown)
    throw exceptions::property_error(87, L"Path schema points to an unknown store type");
}

}  // namespace qel::settings
