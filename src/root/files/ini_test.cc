/*
 * Checks the INI parser and renderer in memory, along with section lookup, typed getters and tree
 * comparison. The main path runs from UTF-8 text through in_encoding() to Parse, then flatten()
 * turns the tree into a list that can be compared, and Serialize must give exact bytes that parse
 * back to the same tree. Tables of cases cover the encodings, what a parse reports as lost, which
 * text is refused and whether bytes stop within a line. Errors show up in three ways: Parse
 * throws, Serialize and Load return false and set the last error, and the getters return a default
 * and set it.
 */
#include "root/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::ini {
namespace {

namespace p = qel::platform;
using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The UTF-8 text in another encoding, converted by iconv(1). A leading U+FEFF becomes the
// target's byte-order mark.
std::string iconv_to(const std::string& utf8, const std::string& target) {
  // Both file names are fixed, so each call overwrites the files of the one before; the result is
  // read into memory before returning.
  const std::string source = write_file(sandbox_path("iconv/source"), utf8);
  const std::string converted = sandbox_path("iconv/converted");
  // Starts as a failure, so a command that never sets the status is not taken for a success.
  int status = -1;
  qel::test::run_command("iconv -f UTF-8 -t " + target + " '" + source + "' > '" + converted + "'", &status);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(status, 0) << target;
  return read_file(converted);
}

// U+FEFF in UTF-8. Put before the text ahead of the conversion, it comes out of iconv as FF FE for
// UTF-16LE and FE FF for UTF-16BE.
constexpr const char* kMark = "\xEF\xBB\xBF";

// The mark member says whether the input carries a byte-order mark, and parsed is the encoding
// Parse must then detect. Both UTF-16 rows have the mark; UTF-8 is tried with and without it.
struct encoding_case {
  const char* name;
  std::string iconv_target;  // empty: the UTF-8 text itself
  bool mark;
  IniFile::Encoding parsed;
};

const encoding_case kEncodings[] = {
    {"UTF-8 without mark", "", false, IniFile::utf8},
    {"UTF-8 with mark", "", true, IniFile::utf8},
    {"UTF-16LE", "UTF-16LE", true, IniFile::utf16_little_endian},
    {"UTF-16BE", "UTF-16BE", true, IniFile::utf16_big_endian},
};

// The mark is a separate argument because input and output differ: input follows e.mark, while a
// rendering is expected with the mark in every case. For UTF-16LE with the mark, "a" becomes EF BB
// BF 61 and then FF FE 61 00.
std::string in_encoding(const encoding_case& e, const std::string& utf8, bool mark) {
  const std::string text = (mark ? kMark : "") + utf8;
  return e.iconv_target.empty() ? text : iconv_to(text, e.iconv_target);
}

// Every section (key "[]") and value of a tree as (section path, key, value), in map order.
using ini_entry = std::tuple<std::wstring, std::wstring, std::wstring>;
// Appends a node's own values first, then each child section followed by its contents. The "[]"
// entry makes a section without values visible too. Names are joined with a slash, so the header
// [a..c] gives "a", "a/" for the empty name, and "a//c".
void flatten(const IniFile::Node& node, const std::wstring& path, std::vector<ini_entry>& out) {
  for (const auto& [key, value] : node.values) out.emplace_back(path, key, value);
  for (const auto& [name, child] : node.sections) {
    const std::wstring child_path = path.empty() ? name : path + L"/" + name;
    out.emplace_back(child_path, L"[]", L"");
    flatten(child, child_path, out);
  }
}
std::vector<ini_entry> flatten(const IniFile::Node& root) {
  std::vector<ini_entry> out;
  flatten(root, L"", out);
  return out;
}

// Comments, lines before the first header, blanks around keys and values, duplicate keys in
// other letter cases, subsections, empty names, a character beyond U+FFFF, LF and CR LF ends
// and a last line without one.
const std::string kFixture =
    "name=before any section\r\n"
    "; comment=1\r\n"
    "# comment=2\n"
    "[Main]\r\n"
    "  key one \t=  value with = inside and \"quotes\" \r\n"
    "Name=1\n"
    "NAME=2\n"
    "  ;x=1\n"
    " [not a header]\n"
    "no equals sign\n"
    "smile=\xF0\x9F\x98\x80 \xC3\xA9\n"
    "\n"
    "[a.b]\n"
    "x=1\n"
    "[A]\n"
    "y=2\r\n"
    "[]\n"
    "empty=section\n"
    "[a..c]\n"
    "z=3";

// What Parse keeps of the fixture. The line before the first header and the lines without '=' are
// gone, [A] is merged into "a", and a value runs on past its second '='. Name and NAME are one key
// with the first spelling and the last value. An indented ";x=1" is a key, as a comment sign
// counts only at the start of the line. The order ignores letter case as well: "key one" comes
// before "Name".
const std::vector<ini_entry> kFixtureTree = {
    {L"", L"[]", L""},        {L"", L"empty", L"section"},
    {L"a", L"[]", L""},       {L"a", L"y", L"2"},
    {L"a/", L"[]", L""},      {L"a//c", L"[]", L""},
    {L"a//c", L"z", L"3"},    {L"a/b", L"[]", L""},
    {L"a/b", L"x", L"1"},     {L"Main", L"[]", L""},
    {L"Main", L";x", L"1"},   {L"Main", L"key one", L"value with = inside and \"quotes\""},
    {L"Main", L"Name", L"2"}, {L"Main", L"smile", L"\U0001F600 \u00E9"},
};

// The mark is left out here and added by in_encoding(). Each header follows an empty line and
// gives the full dotted path, so the empty name below "a" is written as [a.] although it has no
// values. Line ends become CR LF throughout.
const std::string kFixtureRendering =
    "\r\n[]\r\nempty=section\r\n"
    "\r\n[a]\r\ny=2\r\n"
    "\r\n[a.]\r\n"
    "\r\n[a..c]\r\nz=3\r\n"
    "\r\n[a.b]\r\nx=1\r\n"
    "\r\n[Main]\r\n ;x=1\r\nkey one=value with = inside and \"quotes\"\r\nName=2\r\nsmile=\xF0\x9F\x98\x80 "
    "\xC3\xA9\r\n";

TEST(IniFile, ParsesEachEncodingIntoTheSameTree) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(e.name);
    IniFile document;
    document.Parse(bytes_of(in_encoding(e, kFixture, e.mark)));
    EXPECT_EQ(flatten(document.root), kFixtureTree);
    EXPECT_EQ(document.encoding, e.parsed);
  }
}

TEST(IniFile, SerializesByteExactInTheParsedEncoding) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(e.name);
    IniFile document;
    document.Parse(bytes_of(in_encoding(e, kFixture, e.mark)));
    std::vector<std::uint8_t> rendered;
    // A stale error, so that the zero below shows Serialize resetting it.
    p::SetLastError(5);
    ASSERT_TRUE(document.Serialize(rendered));
    EXPECT_EQ(p::GetLastError(), 0u);
    // Every rendering carries its mark, also for a file read without one.
    EXPECT_EQ(rendered, bytes_of(in_encoding(e, kFixtureRendering, true)));
    // Read back, the key ";x" (written after a blank) is still a key.
    IniFile again;
    again.Parse(rendered);
    EXPECT_EQ(flatten(again.root), kFixtureTree);
  }
}

// If the mark stayed in the text, the first line would not begin with '[' and [S] would not be
// seen as a header.
TEST(IniFile, FirstLineAfterTheMarkBelongsToTheText) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(e.name);
    IniFile document;
    document.Parse(bytes_of(in_encoding(e, "[S]\r\nk = v \r\n", e.mark)));
    EXPECT_EQ(flatten(document.root), (std::vector<ini_entry>{{L"S", L"[]", L""}, {L"S", L"k", L"v"}}));
    std::vector<std::uint8_t> rendered;
    ASSERT_TRUE(document.Serialize(rendered));
    EXPECT_EQ(rendered, bytes_of(in_encoding(e, "\r\n[S]\r\nk=v\r\n", true)));
  }
}

TEST(IniFile, OddTrailingByteAndLoneSurrogatesOfUtf16) {
  // "[S]\nk=" then a high surrogate without its pair, then one stray byte.
  const std::string little("\xFF\xFE[\0S\0]\0\n\0k\0=\0\x3D\xD8X", 16);
  IniFile document;
  document.Parse(bytes_of(little));
  ASSERT_EQ(document.root.sections.count(L"S"), 1u);
  EXPECT_EQ(document.root.sections.at(L"S").values.at(L"k"), std::wstring(1, static_cast<wchar_t>(0xD83D)));
  std::vector<std::uint8_t> rendered;
  ASSERT_TRUE(document.Serialize(rendered));
  // The unpaired unit D83D comes back as 3D D8, low byte first, instead of being replaced by
  // U+FFFD.
  EXPECT_EQ(rendered, bytes_of(std::string("\xFF\xFE\r\0\n\0[\0S\0]\0\r\0\n\0k\0=\0\x3D\xD8\r\0\n\0", 26)));
}

TEST(IniFile, NewDocumentRendersUtf16LittleEndian) {
  IniFile document;
  EXPECT_EQ(document.encoding, IniFile::utf16_little_endian);
  document.root.values[L"dropped"] = L"root values are not rendered";
  // Creating Logs.Files also creates Logs, which is why the rendering below has a header for Logs
  // although it holds no values.
  IniFile::Node& logs = IniFile::Node::get_or_create_section(document.root, L"Logs.Files");
  logs.values[L"path"] = L"C:\\x\u00E9";
  std::vector<std::uint8_t> rendered;
  ASSERT_TRUE(document.Serialize(rendered));
  EXPECT_EQ(rendered, bytes_of(iconv_to(std::string(kMark) + "\r\n[Logs]\r\n\r\n[Logs.Files]\r\npath=C:\\x\xC3\xA9\r\n",
                                        "UTF-16LE")));
  // 4 is no encoding that Serialize accepts. The refusal must also empty the buffer, which still
  // holds the rendering from above.
  document.encoding = static_cast<IniFile::Encoding>(4);
  EXPECT_FALSE(document.Serialize(rendered));
  EXPECT_TRUE(rendered.empty());
  EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_PARAMETER);
  // clear() empties the tree and also sets the encoding back to the default, replacing the 4
  // stored above.
  document.clear();
  EXPECT_TRUE(document.root.sections.empty() && document.root.values.empty());
  EXPECT_EQ(document.encoding, IniFile::utf16_little_endian);
}

// A header of n dots has n + 1 empty names and so opens n + 1 levels; the callers pass one dot
// fewer than the levels they want.
std::string dots(std::size_t count) { return std::string(count, '.'); }

// Section headers nest at most kMaxDepth deep: a deeper header is a parse error, which leaves
// the document as it was (a header of 300,000 dots once crashed the program, and a 20 KB one
// made a save of 200 MB).
TEST(IniFile, NestingBeyondTheLimitIsAParseError) {
  for (const std::size_t levels : {std::size_t{65}, std::size_t{20'000}, std::size_t{300'000}}) {
    SCOPED_TRACE(levels);
    IniFile document;
    // Gives the document content and an encoding other than the default, so that any change made
    // by the failing parse would be seen.
    document.Parse(bytes_of("[kept]\nk=v\n"));
    try {
      document.Parse(bytes_of("[" + dots(levels - 1) + "]\nx=1\n"));
      ADD_FAILURE() << "accepted";
    } catch (const exceptions::error& e) {
      // 13 is ERROR_INVALID_DATA, the same error that Load sets for a file with too deep a header.
      EXPECT_EQ(e.code(), 13);
    }
    EXPECT_EQ(flatten(document.root), (std::vector<ini_entry>{{L"kept", L"[]", L""}, {L"kept", L"k", L"v"}}));
    EXPECT_EQ(document.encoding, IniFile::utf8);
  }
  IniFile document;
  // Exactly kMaxDepth levels are still accepted, so the limit itself is allowed and only a deeper
  // header is refused.
  document.Parse(bytes_of("[" + dots(IniFile::kMaxDepth - 1) + "]\nx=1\n"));
  const IniFile::Node* deepest = &document.root;
  // Each level has the empty name, so the walk takes the same step kMaxDepth times to reach the
  // section that holds x.
  for (std::size_t i = 0; i < IniFile::kMaxDepth; ++i) deepest = &deepest->sections.at(L"");
  EXPECT_EQ(deepest->values.at(L"x"), L"1");
}

TEST(IniFile, AFileFailsToLoadWithTooDeepASection) {
  const std::string path = write_file(sandbox_path("deep.ini"), "[" + dots(100) + "]\nx=1\n");
  IniFile document;
  // Load catches what Parse throws and turns it into a false result with the last error set.
  EXPECT_FALSE(document.Load(qel::root::to_wide(path)));
  EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_DATA);
}

TEST(IniFile, ADeepTreeIsDestroyedWithoutRecursion) {
  auto document = std::make_unique<IniFile>();
  IniFile::Node* node = &document->root;
  // Builds the tree through the map directly, because Parse would refuse this depth. Destroying
  // nested maps in the usual way takes at least one stack frame per level, so 300,000 levels would
  // use up the stack.
  for (int i = 0; i < 300'000; ++i) node = &node->sections[L"s"];
  document.reset();  // a stack overflow before
}

// Rendering takes memory and time linear in its output: each level's header is the whole path.
TEST(IniFile, RenderingTheDeepestSectionsIsLinearInTheOutput) {
  std::string header;
  // The result is kMaxDepth names of 300 characters with a dot between them.
  for (std::size_t i = 0; i < IniFile::kMaxDepth; ++i) header += (i ? "." : "") + std::string(300, 'n');
  IniFile document;
  document.Parse(bytes_of("[" + header + "]\nk=v\n"));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(document.Serialize(out));
  std::size_t expected = 3;  // the mark
  // One header is CR LF, '[', the path, ']' and CR LF. The path at a level has that many names of
  // 300 characters and one dot fewer, so level 1 adds 306 bytes and level 2 adds 607.
  for (std::size_t level = 1; level <= IniFile::kMaxDepth; ++level) expected += 2 + 1 + level * 301 - 1 + 1 + 2;
  expected += 5;  // k=v
  EXPECT_EQ(out.size(), expected);
}

// [.a] is the section "a" below an empty name, not the top section "a". Without its leading dot it
// would be read back as [a], and the two sections would be merged.
TEST(IniFile, AnEmptyNamedTopSectionKeepsTheDotBelowIt) {
  IniFile document;
  document.Parse(bytes_of("[.a]\nk=v\n[a]\nx=1\n"));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(document.Serialize(out));
  // Skips the three bytes of the UTF-8 mark; text parsed without a mark is still rendered with
  // one.
  EXPECT_EQ(std::string(out.begin() + 3, out.end()), "\r\n[]\r\n\r\n[.a]\r\nk=v\r\n\r\n[a]\r\nx=1\r\n");
  IniFile reloaded;
  reloaded.Parse(out);
  EXPECT_EQ(flatten(reloaded.root), flatten(document.root));
}

// Keys that begin like a comment or a header are written after a blank and read back the same.
TEST(IniFile, KeysThatLookLikeCommentsOrHeadersSurviveASave) {
  // "[bracket" with the value "3]" is the hardest pair: written without the blank, the line
  // "[bracket=3]" would have the form of a header.
  const std::vector<std::pair<std::wstring, std::wstring>> values = {
      {L";semicolon", L"1"}, {L"#hash", L"2"}, {L"[bracket", L"3]"}, {L"[whole]", L"4"}, {L"", L"empty key"}};
  IniFile document;
  document.encoding = IniFile::utf8;
  for (const auto& [key, value] : values) document.root.sections[L"s"].values[key] = value;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(document.Serialize(out));
  IniFile reloaded;
  reloaded.Parse(out);
  const auto& section = reloaded.root.sections.at(L"s").values;
  using pairs = std::vector<std::pair<std::wstring, std::wstring>>;
  // In map order: the empty key first, then '#', ';' and '['.
  const pairs expected = {
      {L"", L"empty key"}, {L"#hash", L"2"}, {L";semicolon", L"1"}, {L"[bracket", L"3]"}, {L"[whole]", L"4"}};
  EXPECT_EQ(pairs(section.begin(), section.end()), expected);
}

// What no line can hold refuses the save instead of writing something else (or another section).
TEST(IniFile, TextNoLineCanHoldRefusesTheRendering) {
  const struct {
    const char* what;
    std::wstring section, key, value;
  } cases[] = {
      {"'=' in a key", L"s", L"a=b", L"v"},
      {"line break in a key", L"s", L"a\nb", L"v"},
      {"line break in a value", L"s", L"k", L"v\r\n[injected]"},
      {"line break in a section name", L"s\n[t]", L"k", L"v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IniFile document;
    document.root.sections[c.section].values[c.key] = c.value;
    // Filled beforehand, so the check for an empty buffer proves that a refusal clears it.
    std::vector<std::uint8_t> out{1, 2};
    EXPECT_FALSE(document.Serialize(out));
    EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_DATA);
    EXPECT_TRUE(out.empty());
  }
}

// A CR alone ends a line, as LF and CR LF do (a file with CR line ends once read as one line).
TEST(IniFile, ACarriageReturnAloneEndsALine) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(e.name);
    IniFile document;
    // Stale content, which Parse must reset when nothing is lost.
    ParseLoss loss{7, "stale"};
    // The text mixes all three line ends. In CR CR LF the first CR ends the line and the CR LF
    // after it makes an empty one, so nothing is lost.
    document.Parse(bytes_of(in_encoding(e, "[s]\rk=1\rj=2\r\r\n[t]\r\nm=3\r\r\nn=4\r", e.mark)), &loss);
    EXPECT_EQ(flatten(document.root), (std::vector<ini_entry>{{L"s", L"[]", L""},
                                                              {L"s", L"j", L"2"},
                                                              {L"s", L"k", L"1"},
                                                              {L"t", L"[]", L""},
                                                              {L"t", L"m", L"3"},
                                                              {L"t", L"n", L"4"}}));
    EXPECT_FALSE(loss) << loss.line << " " << loss.what;
  }
}

// What a save would not write back is named by its first line; what it keeps or only reshapes
// (comments aside: they count as understood) is no loss.
TEST(IniFile, ALossNamesTheFirstLineThatWasDroppedOrReplaced) {
  const std::string utf16_without_mark("[\0s\0]\0\r\0\n\0k\0=\0v\0\r\0\n\0", 18);
  const struct {
    const char* name;
    std::string bytes;
    std::size_t line;  // 0: no loss
    const char* what;
  } cases[] = {
      {"empty", "", 0, ""},
      {"only the mark", kMark, 0, ""},
      {"comments, blank lines, blanks and trimmed keys", "; c\n\n  \t\n[s]\n# d\n k = v \n", 0, ""},
      {"a key given again in other letters with the same value", "[s]\nName=1\nNAME=1\n", 0, ""},
      {"a real U+FFFD", "[s]\nk=\xEF\xBF\xBD\n", 0, ""},
      {"a section given twice", "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n", 0, ""},
      {"a key before the first header", "[s]\n", 0, ""},
      {"a key line before any header", "k=1\n[s]\nj=2\n", 1, "before the first section header"},
      {"a header with a blank after it", "[s]\na=1\n[t] \nb=2\n", 3, "neither a comment"},
      {"a header with a blank before it", "[s]\na=1\n [t]\nb=2\n", 3, "neither a comment"},
      {"a line without '='", "[s]\na=1\nword\n", 3, "neither a comment"},
      {"a Latin-1 byte in a value", "[s]\na=1\nb=caf\xE9\n", 3, "not UTF-8"},
      {"a Latin-1 byte after a real U+FFFD", "[s]\na=\xEF\xBF\xBD\n\nb=\xE9\n", 4, "not UTF-8"},
      {"a key given again with another value", "[s]\nk=1\nK=2\n", 3, "again with another value"},
      {"UTF-16LE without its mark", utf16_without_mark, 1, "neither a comment"},
      {"UTF-16LE with an odd last byte", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0v\0\n\0x", 19), 3,
       "half a UTF-16 unit"},
      {"several: the first", "[s]\nk=1\nword\nb=\xE9\nk=2\n", 3, "neither a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile document;
    ParseLoss loss{9, "stale"};
    document.Parse(bytes_of(c.bytes), &loss);
    EXPECT_EQ(loss.line, c.line) << loss.what;
    EXPECT_EQ(static_cast<bool>(loss), c.line != 0);
    // Rows without a loss have an empty text here, which is found in any string, so for them the
    // line number is the real check.
    EXPECT_NE(loss.what.find(c.what), std::string::npos) << loss.what;
  }
}

// Whatever a parse made of any file, its rendering parses back with no loss: a store's own saves
// are never refused.
TEST(IniFile, ARenderingParsesBackWithoutLoss) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(e.name);
    IniFile document;
    ParseLoss loss;
    document.Parse(bytes_of(in_encoding(e, kFixture, e.mark)), &loss);
    EXPECT_TRUE(loss);  // the fixture holds lines the parse drops
    std::vector<std::uint8_t> rendered;
    ASSERT_TRUE(document.Serialize(rendered));
    IniFile again;
    // Reuses the loss set by the first parse, so Parse must also clear it for the rendering to
    // pass.
    again.Parse(rendered, &loss);
    EXPECT_FALSE(loss) << loss.line << " " << loss.what;
    // A rendering ends with a line end, which is what lets ends_within_line() tell a complete save
    // from one cut short.
    EXPECT_FALSE(ends_within_line(rendered.data(), rendered.data() + rendered.size()));
  }
}

// What an in-place writer leaves half way: the text cut within a line.
TEST(IniFile, EndsWithinALine) {
  // A line end is judged by whole units in UTF-16: the bytes 00 0A at the end of little-endian
  // text are the unit 0A00, not LF. Text without a mark may still end in LF NUL or CR NUL and
  // count as ended, but a NUL after any other byte does not. A mark alone is complete, half a mark
  // is not.
  const struct {
    const char* name;
    std::string bytes;
    bool within;
  } cases[] = {
      {"empty", "", false},
      {"a UTF-8 mark alone", kMark, false},
      {"a UTF-16LE mark alone", "\xFF\xFE", false},
      {"a UTF-16BE mark alone", "\xFE\xFF", false},
      {"LF", "[s]\nk=1\n", false},
      {"CR LF", "[s]\r\nk=1\r\n", false},
      {"CR", "[s]\rk=1\r", false},
      {"cut in a value", "[s]\nk=1\nj=val", true},
      {"cut after the mark", "\xEF\xBB\xBF[", true},
      {"half a mark", "\xEF\xBB", true},
      {"UTF-16LE ended by LF", std::string("\xFF\xFE[\0s\0]\0\n\0", 10), false},
      {"UTF-16LE ended by CR", std::string("\xFF\xFE[\0s\0]\0\r\0", 10), false},
      {"UTF-16LE cut within a line", std::string("\xFF\xFE[\0s\0]\0", 8), true},
      {"UTF-16LE cut within a unit", std::string("\xFF\xFE[\0s\0]\0\n\0k", 11), true},
      {"UTF-16LE whose last unit has an LF byte", std::string("\xFF\xFE[\0\0\n", 6), true},
      {"UTF-16LE without its mark ended by LF", std::string("[\0s\0]\0\n\0", 8), false},
      {"UTF-16LE without its mark ended by CR", std::string("[\0s\0]\0\r\0", 8), false},
      {"UTF-8 cut after a NUL", std::string("[s]\nk\0", 6), true},
      {"UTF-16BE ended by LF", std::string("\xFE\xFF\0[\0s\0]\0\n", 10), false},
      {"UTF-16BE cut within a line", std::string("\xFE\xFF\0[\0s", 6), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = bytes_of(c.bytes);
    EXPECT_EQ(ends_within_line(bytes.data(), bytes.data() + bytes.size()), c.within);
  }
}

TEST(IniFile, SectionLookup) {
  IniFile document;
  document.Parse(bytes_of("[a.b]\nx=1\n[a..c]\n"));
  IniFile::Node& root = document.root;
  IniFile::Node* a = &root.sections.at(L"a");
  IniFile::Node* b = &a->sections.at(L"b");
  // The separators are a set of characters, each of which splits the path: "a/b" is two names with
  // "./" but a single name with ".". An empty name in the middle is passed over, so "a..b" finds
  // b, while an empty path or one that ends in a separator finds nothing.
  struct {
    const wchar_t* path;
    const wchar_t* separators;
    IniFile::Node* expected;
  } const cases[] = {
      {L"", L".", nullptr}, {L"a", L".", a},         {L"A.B", L".", b},
      {L"a..b", L".", b},   {L"a.", L".", nullptr},  {L"a.x", L".", nullptr},
      {L"a/b", L"./", b},   {L"a/b", L".", nullptr}, {L"x", L".", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path);
    // Compares addresses, so the result must be the node in the tree itself and not an equal copy.
    EXPECT_EQ(IniFile::Node::find_section(root, c.path, c.separators), c.expected);
  }
  // The other spelling must return the existing node instead of adding a second section.
  EXPECT_EQ(&IniFile::Node::get_or_create_section(root, L"A.b"), b);
  EXPECT_EQ(IniFile::Node::section_names(*a), (std::vector<std::wstring>{L"", L"b"}));
  EXPECT_EQ(IniFile::Node::key_names(*b), (std::vector<std::wstring>{L"x"}));
}

TEST(IniFile, TypedGetters) {
  IniFile document;
  document.Parse(
      bytes_of("[s]\nnum=12abc\nword=abc\nneg= -7\nbig=2147483648\nplus=+5\n"
               "max64=9223372036854775807\nover64=9223372036854775808\n"));
  const IniFile::Node& s = document.root.sections.at(L"s");
  // Leading digits are enough, so "12abc" gives 12. 2147483648 is one more than a 32-bit integer
  // holds and gives the default 99. The errors are 1804, ERROR_INVALID_DATATYPE, for a value that
  // cannot be used, and 3, ERROR_PATH_NOT_FOUND, for a missing key.
  struct {
    const wchar_t* key;
    std::int32_t value;
    p::DWORD error;
  } const ints[] = {
      {L"num", 12, 0}, {L"NUM", 12, 0},    {L"word", 99, 1804}, {L"missing", 99, 3},
      {L"neg", -7, 0}, {L"big", 99, 1804}, {L"plus", 5, 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(::testing::Message() << c.key);
    // Planted anew for each row, so that a success has to reset it to 0.
    p::SetLastError(77);
    EXPECT_EQ(get_int_value(s, c.key, 99), c.value);
    EXPECT_EQ(p::GetLastError(), c.error);
  }
  // This getter takes no default and returns 0 on failure, so only the last error tells a failure
  // from a stored 0.
  struct {
    const wchar_t* key;
    std::int64_t value;
    p::DWORD error;
  } const longs[] = {
      {L"missing", 0, 3}, {L"word", 0, 1804}, {L"big", 2147483648LL, 0}, {L"max64", INT64_MAX, 0}, {L"over64", 0, 1804},
  };
  for (const auto& c : longs) {
    SCOPED_TRACE(::testing::Message() << c.key);
    EXPECT_EQ(get_int64_value(s, c.key), c.value);
    EXPECT_EQ(p::GetLastError(), c.error);
  }
  EXPECT_EQ(get_string_value(s, L"Word", L"d"), L"abc");
  EXPECT_EQ(p::GetLastError(), 0u);
  EXPECT_EQ(get_string_value(s, L"none", L"d"), L"d");
  EXPECT_EQ(p::GetLastError(), 3u);
}

TEST(IniDiff, ListsChangedValuesAndValuesOnlyInTheFirstTree) {
  IniFile first, second;
  first.Parse(bytes_of("[s]\nsame=1\ncase=Value\ngone=x\n[s.t]\nk=1\n[only]\nv=1\n[]\nhidden=1\n"));
  // Section and key names match in any letter case, so SAME=1 equals same=1. Values are compared
  // exactly, so Value and value differ.
  second.Parse(bytes_of("[S]\nSAME=1\ncase=value\nnew=y\n[s.t]\nk=2\n[]\nhidden=2\n"));
  std::vector<std::wstring_view> path;
  std::vector<Change> changed, only_in_first;
  // In a changed entry the third field is the value of the first tree and the fourth that of the
  // second. An entry found in only one tree leaves the third empty and has its value in the
  // fourth. Keys found only in the second tree, such as "new", are not reported.
  diff(first.root, second.root, path, &changed, &only_in_first);
  EXPECT_TRUE(path.empty());
  // Subsections come before the values of their parent.
  EXPECT_EQ(changed, (std::vector<Change>{{L"s.t", L"k", L"1", L"2"}, {L"s", L"case", L"Value", L"value"}}));
  // The empty-named section cannot be found by path, so its values are never compared.
  EXPECT_EQ(only_in_first, (std::vector<Change>{{L"only", L"v", L"", L"1"}, {L"s", L"gone", L"", L"x"}}));
  std::vector<Change> only_in_second;
  // Values that only the second tree has are found by swapping the trees; the section is then
  // spelled as in that tree, "S".
  diff(second.root, first.root, path, nullptr, &only_in_second);
  EXPECT_EQ(only_in_second, (std::vector<Change>{{L"S", L"new", L"", L"y"}}));
  std::vector<Change> none;
  diff(first.root, first.root, path, &none, nullptr);
  EXPECT_TRUE(none.empty());
  // Either list may be null: the other is still filled the same, and the path is restored.
  std::vector<Change> changed_alone;
  diff(first.root, second.root, path, &changed_alone, nullptr);
  EXPECT_EQ(changed_alone, changed);
  // Starts with a path that is not empty, to show that diff removes just the names it added
  // itself.
  path.push_back(L"above");
  diff(first.root, second.root, path, nullptr, nullptr);
  EXPECT_EQ(path, std::vector<std::wstring_view>{L"above"});
}

}  // namespace
}  // namespace qel::ini
