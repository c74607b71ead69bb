// Ini documents: a tree of case-insensitive sections and values read from UTF-8 or UTF-16
// (either byte order, chosen by the byte-order mark) and written back in the same encoding with
// its mark. Load, Save and the getters report through the thread's last error (0, 2, 3, 32, 87,
// 223, 1804, ...) instead of throwing; only text conversion errors reach the caller. A parse can
// say what of the text it dropped or replaced (ParseLoss), so that nobody saves the document
// over a file it did not understand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windef.h"
#include "root/nocase.h"

namespace qel::ini {

// What a parse dropped or replaced, which a save of the document would therefore not write back:
// bytes that are no text in the file's encoding (U+FFFD stands in for them; an odd last byte of
// UTF-16 is dropped), lines that are neither blank, a comment, a section header nor a key line
// (a header with a blank before "[" or after "]" is one), key lines before the first header and
// the earlier value of a key given again with another one. A file that gives no section is lost
// whole unless it holds only blank lines and comments, which all count as understood: comments
// are not kept, and the blanks around keys and values, line ends and the mark are the document's.
struct ParseLoss {
  std::size_t line = 0;  // the first line (from 1) whose text was dropped or replaced; 0: none
  std::string what;      // what happened to it, for a message
  explicit operator bool() const { return line != 0; }
};

// Whether the text after the byte-order mark stops within a line: not empty and not ended by a
// line end (LF or CR, also as a unit of UTF-16LE without its mark), or UTF-16 with an odd last
// byte. Every rendering ends with a line end; a
// file that another program is still writing in place almost never does.
bool ends_within_line(const std::uint8_t* begin, const std::uint8_t* end);

class IniFile {
 public:
  struct Node {
    // Keys keep the spelling first inserted; lookups and order ignore the case of A-Z.
    std::map<std::wstring, Node, qel::nocase::less> sections;
    std::map<std::wstring, std::wstring, qel::nocase::less> values;

    Node() = default;
    Node(const Node&) = default;
    Node(Node&&) = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) = default;
    // Takes the tree apart level by level, never recursing once per level.
    ~Node();

    // The section at a dotted path ("a.b.c"), every missing level created; empty parts are
    // names too ("a..b" holds an empty-named section between a and b). A path of more than
    // kMaxDepth parts is exceptions::error 13, nothing created.
    static Node& get_or_create_section(Node& node, std::wstring_view path);
    // The section at a path cut at any of `separators`, or null; an empty path, a missing part
    // or a path ending in separators gives null. Nothing is created.
    static Node* find_section(Node& node, std::wstring_view path, std::wstring_view separators);
    static const Node* find_section(const Node& node, std::wstring_view path, std::wstring_view separators);
    static std::vector<std::wstring> section_names(const Node& node);
    static std::vector<std::wstring> key_names(const Node& node);
  };

  enum Encoding : std::uint32_t { utf8 = 1, utf16_big_endian = 2, utf16_little_endian = 3 };

  // Sections nest at most this deep; no real file comes near it.
  static constexpr std::size_t kMaxDepth = 64;

  IniFile();

  // No sections, no values, UTF-16 little-endian.
  void clear();
  // Reads the whole file under a shared lock (a file held open by a writer is retried for five
  // seconds) and parses it. False with the error in the last error; the document is then as
  // it was.
  bool Load(const std::wstring& path);
  // Replaces content and encoding with the parse of the bytes; malformed lines are skipped. A
  // line ends at LF, CR LF or a CR alone. A section header nested deeper than kMaxDepth is
  // exceptions::error 13 (Load: false with 13), the document then as it was. With `loss`, the
  // first text dropped or replaced is described there (cleared when there is none).
  void Parse(const std::uint8_t* begin, const std::uint8_t* end, ParseLoss* loss = nullptr);
  void Parse(const std::vector<std::uint8_t>& bytes, ParseLoss* loss = nullptr) {
    Parse(bytes.data(), bytes.data() + bytes.size(), loss);
  }
  // The rendering in the document's encoding with its byte-order mark; false (87) with an
  // empty vector for an encoding outside 1..3. A key that begins with ';', '#' or '[' is written
  // after one blank, so that it reads back as a key. What no line can hold (a key with '=', a
  // line break in a key, value or section name) is false with 13 and an empty vector.
  bool Serialize(std::vector<std::uint8_t>& out) const;
  // Serialize, then replace the content of a file opened for writing by the caller, who also
  // holds any lock. A short or failed write is false with its error.
  bool Save(qel::platform::HANDLE file) const;

  Node root;
  Encoding encoding = utf16_little_endian;
};

// One difference between two trees. `section` is the dotted path, empty for the root; for a
// value only in the first tree `first_value` is empty and `second_value` holds it.
struct Change {
  std::wstring section;
  std::wstring key;
  std::wstring first_value;
  std::wstring second_value;
  friend bool operator==(const Change&, const Change&) = default;
};

// Compares `first` against `second`: values of both that differ (case-sensitively) go to
// `changed`, values only in `first` to `only_in_first`; either list may be null. Sections only
// in `second` are not visited. `path` holds the section names above the nodes (empty at the
// top) and is restored on return.
void diff(const IniFile::Node& first, const IniFile::Node& second, std::vector<std::wstring_view>& path,
          std::vector<Change>* changed, std::vector<Change>* only_in_first);

// Typed getters: a missing key gives the default with last error 3; unreadable numbers (no
// digits, out of range) the default with 1804; otherwise last error 0. Numbers are read like
// std::stoi/std::stoll (leading blanks, sign, digits up to the first other character).
std::int32_t get_int_value(const IniFile::Node& section, std::wstring_view key, std::int32_t default_value);
std::int64_t get_int64_value(const IniFile::Node& section, std::wstring_view key);
std::wstring get_string_value(const IniFile::Node& section, std::wstring_view key, std::wstring_view default_value);

// One value of one file; the default when the file cannot be loaded (its error stays in the
// last error) or the value is missing or unreadable.
std::int32_t read_int(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                      std::int32_t default_value);
std::wstring read_string(const std::wstring& path, std::wstring_view section, std::wstring_view key,
                         std::wstring_view default_value);

}  // namespace qel::ini
