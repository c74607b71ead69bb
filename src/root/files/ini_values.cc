// The typed getters, the one-shot readers and the comparison of ini trees.
#include "root/ini.h"

#include <stdexcept>

#include "platform/errhandlingapi.h"
#include "platform/winerror.h"

namespace qel::ini {
namespace p = qel::platform;

namespace {

// The pointer aims into the tree and goes stale if the entry is erased. Null means the key is
// absent, which keeps it apart from a key with an empty value.
const std::wstring* find_value(const IniFile::Node& section, std::wstring_view key) {
  const auto found = section.values.find(key);
  return found == section.values.end() ? nullptr : &found->second;
}

// A number read by `convert` (std::stoi or std::stoll), or the fallback with 3 or 1804.
template <typename Number, typename Convert>
Number get_number(const IniFile::Node& section, std::wstring_view key, Number fallback, Convert&& convert) {
  const std::wstring* text = find_value(section, key);
  if (text == nullptr) {
    p::SetLastError(p::ERROR_PATH_NOT_FOUND);
    return fallback;
  }
  try {
    // The conversion takes leading blanks and digits and ignores what follows, so "12abc" gives
    // 12. "abc" and an empty value throw invalid_argument, and a number too large for the type
    // throws out_of_range. Both empty handlers fall through to ERROR_INVALID_DATATYPE below.
    const Number number = convert(*text);
    p::SetLastError(p::ERROR_SUCCESS);
    return number;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  p::SetLastError(p::ERROR_INVALID_DATATYPE);
  return fallback;
}

std::wstring join_path(const std::vector<std::wstring_view>& path) {
  std::wstring joined;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += L'.';
    joined += path[i];
  }
  return joined;
}

// Stands in for a section missing from one of the trees.
const IniFile::Node& empty_node() {
  // A static node, because callers keep the returned reference after this call ends.
  static const IniFile::Node node;
  return node;
}

const IniFile::Node& section_or_empty(const IniFile::Node& node, std::wstring_view name) {
  const IniFile::Node* section = IniFile::Node::find_section(node, name, L".");
  return section ? *section : empty_node();
}

}  // namespace

std::int32_t get_int_value(const IniFile::Node& section, std::wstring_view key, std::int32_t default_value) {
  return get_number<std::int32_t>(section, key, default_value,
                                  [](const std::wstring& text) { return std::stoi(text); });
}

std::int64_t get_int64_value(const IniFile::Node& section, std::wstring_view key) {
  // A missing key, bad text and a stored "0" all return 0; the last error is what tells them
  // apart.
  return get_number<std::int64_t>(section, key, 0, [](const std::wstring& text) { return std::stoll(text); });
}

std::wstring get_string_value(const IniFile::Node& section, std::wstring_view key, std::wstring_view default_value) {
  const std::wstring* text = find_value(section, key);
  p::SetLastError(text ? p::ERROR_SUCCESS : p::ERROR_PATH_NOT_FOUND);
  return text ? *text : std::wstring(default_value);
}

std::int32_t read_int(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                      std::int32_t default_value) {
  p::SetLastError(p::ERROR_SUCCESS);
  IniFile document;
  // On this path the default is returned and no last error is set here after the reset above.
  if (!document.Load(path)) return default_value;
  // Whatever section this call adds stays in the local document, which is dropped on return and
  // not written back.
  return get_int_value(IniFile::Node::get_or_create_section(document.root, section), key, default_value);
}

std::wstring read_string(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                         std::wstring_view default_value) {
  p::SetLastError(p::ERROR_SUCCESS);
  IniFile document;
  if (!document.Load(path)) return std::wstring(default_value);
  return get_string_value(IniFile::Node::get_or_create_section(document.root, section), key, default_value);
}

// The comparison runs one way: sections and keys found only in `second` are not reported, so a
// second call with the trees swapped is needed for those. `path` must name the position of `first`
// on entry and is the same again on return. Either list may be null to skip that kind of result.
void diff(const IniFile::Node& first, const IniFile::Node& second, std::vector<std::wstring_view>& path,
          std::vector<Change>* changed, std::vector<Change>* only_in_first) {
  for (const auto& entry : first.sections) {
    const std::wstring_view name = entry.first;
    // The views point at the keys of `first`, so that tree must not change during the walk.
    path.push_back(name);
    // Both sides are looked up as a dotted path, as the settings storage expects: an empty name
    // finds nothing and compares as an empty section; a name with '.' is taken as a path.
    diff(section_or_empty(first, name), section_or_empty(second, name), path, changed, only_in_first);
    path.pop_back();
  }
  // This comes after the recursion, so a section without values of its own still has its
  // subsections compared.
  if (first.values.empty() || (changed == nullptr && only_in_first == nullptr)) return;
  const std::wstring section = join_path(path);
  for (const auto& [key, value] : first.values) {
    const std::wstring* other = find_value(second, key);
    if (other == nullptr) {
      // The value goes into the last field, where a changed entry carries the value from `second`;
      // the field before it stays empty.
      if (only_in_first) only_in_first->push_back({section, key, {}, value});
    } else if (changed && *other != value) {
      changed->push_back({section, key, value, *other});
    }
  }
}

}  // namespace qel::ini
