#include "root/ini.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/text.h"

namespace qel::ini {
namespace p = qel::platform;

namespace {

constexpr std::wstring_view kBlanks = L" \t\n\r\f\v";
constexpr std::int64_t kLoadTimeoutMs = 5000;

std::wstring_view trim(std::wstring_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::wstring_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// UTF-16 with the mark already skipped; an odd last byte is dropped (and reported).
std::wstring decode_utf16(const std::uint8_t* begin, const std::uint8_t* end, bool big_endian, bool& odd_byte) {
  const auto size = static_cast<std::size_t>(end - begin);
  odd_byte = size % 2 != 0;
  std::string units(reinterpret_cast<const char*>(begin), size & ~std::size_t{1});
  if (big_endian)
    for (std::size_t i = 0; i < units.size(); i += 2) std::swap(units[i], units[i + 1]);
  return qel::root::from_utf16le(units);
}

// The length of a line end at text[at] (CR LF is one), 0 when there is none.
std::size_t line_end_at(std::wstring_view text, std::size_t at) {
  if (text[at] == L'\n') return 1;
  if (text[at] != L'\r') return 0;
  return at + 1 < text.size() && text[at + 1] == L'\n' ? 2 : 1;
}

// The number (from 1) of the line that holds text[index].
std::size_t line_of(std::wstring_view text, std::size_t index) {
  std::size_t line = 1;
  for (std::size_t at = 0; at < index && at < text.size();) {
    const std::size_t ends = line_end_at(text, at);
    line += ends != 0;
    at += ends != 0 ? ends : 1;
  }
  return line;
}

// Where UTF-8 that was not valid gave U+FFFD: the first byte that is not text (a U+FFFD the file
// holds as EF BF BD is text). The layer's path decoding marks each such byte on its own.
std::optional<std::size_t> first_replaced(std::string_view bytes, std::wstring_view text) {
  if (text.find(L'\uFFFD') == std::wstring_view::npos) return std::nullopt;
  const std::wstring marked = platform::unicode::path_to_wide(bytes);
  const auto at = std::find_if(marked.begin(), marked.end(), [](wchar_t c) { return c >= 0xDC80 && c <= 0xDCFF; });
  if (at == marked.end()) return std::nullopt;
  return static_cast<std::size_t>(at - marked.begin());
}

struct decoded {
  std::wstring text;
  IniFile::Encoding encoding = IniFile::utf8;
  ParseLoss loss;
};

// The text of the bytes and the encoding from the byte-order mark (none: UTF-8).
decoded decode(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::size_t size = static_cast<std::size_t>(end - begin);
  decoded out;
  const bool little = size >= 2 && begin[0] == 0xFF && begin[1] == 0xFE;
  if (little || (size >= 2 && begin[0] == 0xFE && begin[1] == 0xFF)) {
    out.encoding = little ? IniFile::utf16_little_endian : IniFile::utf16_big_endian;
    bool odd_byte = false;
    out.text = decode_utf16(begin + 2, end, !little, odd_byte);
    if (odd_byte) out.loss = {line_of(out.text, out.text.size()), "ends with half a UTF-16 unit, which is dropped"};
    return out;
  }
  if (size >= 3 && begin[0] == 0xEF && begin[1] == 0xBB && begin[2] == 0xBF) begin += 3;
  const std::string_view bytes(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  out.text = qel::root::to_wide(bytes);
  if (const auto at = first_replaced(bytes, out.text))
    out.loss = {line_of(platform::unicode::path_to_wide(bytes), *at),
                "holds bytes that are not UTF-8 (read as U+FFFD)"};
  return out;
}

enum class line_kind { blank, comment, header, key, key_replaced, key_before_section, not_understood };

bool is_blank(std::wstring_view line) { return line.find_first_not_of(kBlanks) == std::wstring_view::npos; }

line_kind parse_line(std::wstring_view line, IniFile::Node& root, IniFile::Node*& current) {
  if (line.empty()) return line_kind::blank;
  if (line.front() == L';' || line.front() == L'#') return line_kind::comment;
  if (line.front() == L'[' && line.back() == L']') {
    // A one-character line cannot be both; the name is kept exactly as written.
    current = &IniFile::Node::get_or_create_section(root, line.substr(1, line.size() - 2));
    return line_kind::header;
  }
  const auto equals = line.find(L'=');
  if (equals == std::wstring_view::npos) return is_blank(line) ? line_kind::blank : line_kind::not_understood;
  if (current == nullptr) return line_kind::key_before_section;
  std::wstring value(trim(line.substr(equals + 1)));
  const auto [entry, added] = current->values.try_emplace(std::wstring(trim(line.substr(0, equals))), value);
  if (added) return line_kind::key;
  const bool replaced = entry->second != value;
  entry->second = std::move(value);
  return replaced ? line_kind::key_replaced : line_kind::key;
}

const char* loss_of(line_kind kind) {
  switch (kind) {
    case line_kind::key_replaced:
      return "gives a key again with another value; only the last value is kept";
    case line_kind::key_before_section:
      return "is a key line before the first section header, which is dropped";
    case line_kind::not_understood:
      return "is neither a comment, a section header nor a key line, and is dropped";
    default:
      return nullptr;
  }
}

bool has_line_break(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

// Mended: a key beginning with ';' or '#' was written as a comment and one beginning with '['
// could be written as a section header; both were lost at the next load. A blank before the
// key keeps the line a key line (the loader looks at the line's first character) and the
// loader trims it off again. Text that no line can hold refuses the whole rendering.
void render_values(const IniFile::Node& node, std::wstring& text) {
  for (const auto& [key, value] : node.values) {
    if (key.find(L'=') != std::wstring::npos || has_line_break(key) || has_line_break(value))
      throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_DATA), L"ini key '{}' cannot be written", key);
    if (!key.empty() && (key.front() == L';' || key.front() == L'#' || key.front() == L'[')) text.push_back(L' ');
    text.append(key).append(L"=").append(value).append(L"\r\n");
  }
}

// Mended: each level copied the whole dotted path, which took memory quadratic in the depth;
// one path buffer grows and shrinks with the walk, so the work is linear in the output.
// `top`: the root's sections, whose paths are their names (an empty name too); below them a
// '.' always joins, so an empty-named section keeps its place in the path.
void render_sections(const IniFile::Node& node, std::wstring& path, std::wstring& text, bool top) {
  for (const auto& [name, child] : node.sections) {
    if (has_line_break(name))
      throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_DATA), L"ini section '{}' cannot be written",
                              name);
    const std::size_t length = path.size();
    if (!top) path.push_back(L'.');
    path.append(name);
    text.append(L"\r\n[").append(path).append(L"]\r\n");
    render_values(child, text);
    render_sections(child, path, text, false);
    path.resize(length);
  }
}

std::size_t depth_of(std::wstring_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), L'.')) + 1;
}

std::vector<std::uint8_t> encode_utf16(std::wstring_view text, bool big_endian, std::uint8_t mark_first,
                                       std::uint8_t mark_second) {
  const std::string units = qel::root::to_utf16le(text);
  std::vector<std::uint8_t> out;
  out.reserve(units.size() + 2);
  out.push_back(mark_first);
  out.push_back(mark_second);
  out.insert(out.end(), units.begin(), units.end());
  if (big_endian)
    for (std::size_t i = 2; i < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// The whole-file shared lock of Load, released on every path.
class shared_file_lock {
 public:
  explicit shared_file_lock(p::HANDLE file) : file_(file) {
    p::OVERLAPPED start{};
    if (!p::LockFileEx(file_, 0, 0, 0xFFFFFFFF, 0, &start))
      exceptions::throw_last_error("couldn't obtain shared file lock");
  }
  ~shared_file_lock() {
    p::OVERLAPPED start{};
    p::UnlockFileEx(file_, 0, 0xFFFFFFFF, 0, &start);
  }
  shared_file_lock(const shared_file_lock&) = delete;
  shared_file_lock& operator=(const shared_file_lock&) = delete;

 private:
  p::HANDLE file_;
};

std::vector<std::uint8_t> read_locked(const std::wstring& path) {
  const auto file = qel::settings_accessor::detail::open_file(path, p::GENERIC_READ, p::OPEN_EXISTING, kLoadTimeoutMs);
  shared_file_lock lock(file.get());
  return qel::settings_accessor::detail::get_file_content(file.get());
}

// True when the error's code is 0 (some errors carry no failure).
bool report(const exceptions::error& error) {
  p::SetLastError(static_cast<p::DWORD>(error.code()));
  return error.code() == 0;
}

}  // namespace

bool ends_within_line(const std::uint8_t* begin, const std::uint8_t* end) {
  const auto size = static_cast<std::size_t>(end - begin);
  const bool little = size >= 2 && begin[0] == 0xFF && begin[1] == 0xFE;
  if (little || (size >= 2 && begin[0] == 0xFE && begin[1] == 0xFF)) {
    if (size % 2 != 0) return true;
    if (size == 2) return false;
    const unsigned last = little ? end[-2] | (end[-1] << 8) : (end[-2] << 8) | end[-1];
    return last != 0x0Au && last != 0x0Du;
  }
  if (size >= 3 && begin[0] == 0xEF && begin[1] == 0xBB && begin[2] == 0xBF) begin += 3;
  if (begin == end || end[-1] == '\n' || end[-1] == '\r') return false;
  // A line end of UTF-16LE without its mark: a file the parse cannot read, but a whole one.
  return !(end - begin >= 2 && end[-1] == 0 && (end[-2] == '\n' || end[-2] == '\r'));
}

IniFile::IniFile() { clear(); }

void IniFile::clear() {
  root.sections.clear();
  root.values.clear();
  encoding = utf16_little_endian;
}

bool IniFile::Load(const std::wstring& path) {
  try {
    const std::vector<std::uint8_t> content = read_locked(path);
    Parse(content);
    p::SetLastError(p::ERROR_SUCCESS);
    return true;
  } catch (const exceptions::error& error) {
    return report(error);
  }
}

// Mended: a CR alone did not end a line, so a file with such line ends read as one line and
// lost every key.
void IniFile::Parse(const std::uint8_t* begin, const std::uint8_t* end, ParseLoss* loss) {
  // Decoded before clearing, so a conversion error leaves the document as it was.
  // Parsed into a tree of its own, so that a refused header leaves the document as it was too.
  decoded source = decode(begin, end);
  const std::wstring_view text = source.text;
  Node parsed;
  Node* current = nullptr;
  std::size_t line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    std::size_t stop = text.find_first_of(L"\r\n", start);
    if (stop == std::wstring_view::npos) stop = text.size();
    const char* lost = loss_of(parse_line(text.substr(start, stop - start), parsed, current));
    if (lost != nullptr && (!source.loss || line < source.loss.line)) source.loss = {line, lost};
    start = stop < text.size() ? stop + line_end_at(text, stop) : stop;
  }
  root = std::move(parsed);
  encoding = source.encoding;
  if (loss != nullptr) *loss = std::move(source.loss);
}

bool IniFile::Serialize(std::vector<std::uint8_t>& out) const {
  out.clear();
  if (encoding != utf8 && encoding != utf16_big_endian && encoding != utf16_little_endian) {
    p::SetLastError(p::ERROR_INVALID_PARAMETER);
    return false;
  }
  std::wstring text;
  std::wstring path;
  try {
    render_sections(root, path, text, true);
  } catch (const exceptions::error& error) {
    return report(error);
  }
  if (encoding == utf8) {
    const std::string narrow = qel::root::to_narrow(text);
    out = {0xEF, 0xBB, 0xBF};
    out.insert(out.end(), narrow.begin(), narrow.end());
  } else if (encoding == utf16_big_endian) {
    out = encode_utf16(text, true, 0xFE, 0xFF);
  } else {
    out = encode_utf16(text, false, 0xFF, 0xFE);
  }
  p::SetLastError(p::ERROR_SUCCESS);
  return true;
}

bool IniFile::Save(p::HANDLE file) const {
  std::vector<std::uint8_t> bytes;
  if (!Serialize(bytes)) return false;
  try {
    qel::files::set_file_content(file, bytes);
    p::SetLastError(p::ERROR_SUCCESS);
    return true;
  } catch (const exceptions::error& error) {
    return report(error);
  }
}

IniFile::Node::~Node() {
  // A chain of sections as deep as a header of 300,000 dots would overflow the stack if each
  // level's map destroyed the next one: the levels below are moved out first, one at a time.
  std::vector<std::map<std::wstring, Node, qel::nocase::less>> pending;
  if (!sections.empty()) pending.push_back(std::move(sections));
  while (!pending.empty()) {
    auto level = std::move(pending.back());
    pending.pop_back();
    for (auto& entry : level)
      if (!entry.second.sections.empty()) pending.push_back(std::move(entry.second.sections));
  }
}

IniFile::Node& IniFile::Node::get_or_create_section(Node& node, std::wstring_view path) {
  // Mended: any depth was taken, and a 300 KB file nested 300,000 levels deep.
  if (depth_of(path) > kMaxDepth)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_DATA),
                            "ini sections nested deeper than {} levels", kMaxDepth);
  Node* current = &node;
  for (;;) {
    const auto dot = path.find(L'.');
    // try_emplace keeps an existing section and its first spelling.
    current = &current->sections.try_emplace(std::wstring(path.substr(0, dot))).first->second;
    if (dot == std::wstring_view::npos) return *current;
    path.remove_prefix(dot + 1);
  }
}

const IniFile::Node* IniFile::Node::find_section(const Node& node, std::wstring_view path,
                                                 std::wstring_view separators) {
  if (path.empty()) return nullptr;
  const Node* current = &node;
  for (;;) {
    const auto cut = path.find_first_of(separators);
    const auto found = current->sections.find(path.substr(0, cut));
    if (found == current->sections.end()) return nullptr;
    current = &found->second;
    if (cut == std::wstring_view::npos) return current;
    const auto next = path.find_first_not_of(separators, cut);
    if (next == std::wstring_view::npos) return nullptr;
    path.remove_prefix(next);
  }
}

IniFile::Node* IniFile::Node::find_section(Node& node, std::wstring_view path, std::wstring_view separators) {
  return const_cast<Node*>(find_section(std::as_const(node), path, separators));
}

std::vector<std::wstring> IniFile::Node::section_names(const Node& node) {
  std::vector<std::wstring> names;
  for (const auto& entry : node.sections) names.push_back(entry.first);
  return names;
}

std::vector<std::wstring> IniFile::Node::key_names(const Node& node) {
  std::vector<std::wstring> names;
  for (const auto& entry : node.values) names.push_back(entry.first);
  return names;
}

}  // namespace qel::ini
