/*
 * Checks how INI documents are read from and written to files in the test sandbox: IniFile::Load
 * and Save, and the one-shot read_int and read_string. A test writes a file with known bytes,
 * makes the call, then compares the parsed tree or the new bytes and, where it matters, the last
 * error. Failures come from missing paths, a read-only handle, a bad encoding value, or injected
 * errors that make a named platform function fail. The final test runs Load on a second thread
 * against a held file lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/files.h"
#include "root/ini.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::ini {
namespace {

namespace p = qel::platform;
using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

std::wstring wide(const std::string& text) { return qel::root::to_wide(text); }

// A document with known content, to see that a failed Load leaves it alone.
IniFile filled() {
  IniFile document;
  document.Parse(std::vector<std::uint8_t>{'[', 'k', 'e', 'p', 't', ']', '\n', 'a', '=', '1'});
  return document;
}

// The size check is an ASSERT so that a tree with other sections leaves this helper before at(),
// which throws on a missing name. It ends only the helper, not the calling test.
void expect_kept(const IniFile& document) {
  ASSERT_EQ(document.root.sections.size(), 1u);
  EXPECT_EQ(document.root.sections.at(L"kept").values.at(L"a"), L"1");
  EXPECT_EQ(document.encoding, IniFile::utf8);
}

TEST(IniLoad, ReadsTheFile) {
  const std::string path = write_file(sandbox_path("conf/settings.ini"), "\xEF\xBB\xBF[Section]\nkey=value\n");
  IniFile document;
  // A stale error is planted first, so the zero below proves that a successful Load resets the
  // last error.
  p::SetLastError(5);
  ASSERT_TRUE(document.Load(wide(path)));
  EXPECT_EQ(p::GetLastError(), 0u);
  EXPECT_EQ(document.root.sections.at(L"section").values.at(L"KEY"), L"value");
  EXPECT_EQ(document.encoding, IniFile::utf8);
}

TEST(IniLoad, EmptyFileGivesAnEmptyUtf8Document) {
  const std::string path = write_file(sandbox_path("empty.ini"), "");
  // Starting from a filled document shows that Load drops the old tree even when the file has
  // nothing to put in its place.
  IniFile document = filled();
  ASSERT_TRUE(document.Load(wide(path)));
  EXPECT_TRUE(document.root.sections.empty());
  EXPECT_EQ(document.encoding, IniFile::utf8);
}

TEST(IniLoad, FailuresLeaveTheDocumentUnchanged) {
  const std::string path = write_file(sandbox_path("settings.ini"), "[other]\nb=2\n");
  struct {
    const char* name;
    const char* function;
    p::DWORD injected;
    std::string path;
    p::DWORD error;
  } const cases[] = {
      {"missing file", "", 0, sandbox_path("missing.ini"), p::ERROR_FILE_NOT_FOUND},
      {"missing folder", "", 0, sandbox_path("none/missing.ini"), p::ERROR_PATH_NOT_FOUND},
      {"unreadable", "ReadFile", p::ERROR_ACCESS_DENIED, path, p::ERROR_ACCESS_DENIED},
      {"size unknown", "GetFileSizeEx", p::ERROR_GEN_FAILURE, path, p::ERROR_GEN_FAILURE},
      // Held by a writer for longer than the five seconds Load waits.
      {"sharing violation", "CreateFileW", p::ERROR_SHARING_VIOLATION, path, p::ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p::testing::failure_scope scope;
    // The first two rows inject nothing, since their error comes from the path itself.
    if (c.injected) p::testing::inject_failure(c.function, c.injected, -1, "settings.ini");
    IniFile document = filled();
    EXPECT_FALSE(document.Load(wide(c.path)));
    EXPECT_EQ(p::GetLastError(), c.error);
    expect_kept(document);
  }
}

TEST(IniLoad, SharingViolationsAreRetried) {
  const std::string path = write_file(sandbox_path("settings.ini"), "[s]\nk=v\n");
  p::testing::failure_scope scope;
  // The injection is limited to 3 failures, so Load succeeds only if it tries the open again
  // instead of giving up at the first violation.
  p::testing::inject_failure("CreateFileW", p::ERROR_SHARING_VIOLATION, 3, "settings.ini");
  IniFile document;
  ASSERT_TRUE(document.Load(wide(path)));
  EXPECT_EQ(document.root.sections.at(L"s").values.at(L"k"), L"v");
}

TEST(IniLoad, OneShotReaders) {
  const std::string path = write_file(sandbox_path("setup.ini"), "[Setup.Paths]\nCount=42\nDir=/opt/x\n");
  p::SetLastError(9);
  EXPECT_EQ(read_int(wide(path), L"setup.paths", L"count", 7), 42);
  EXPECT_EQ(p::GetLastError(), 0u);
  // Dir holds text, so read_int falls back to 7, and only the last error tells this from a stored
  // 7.
  EXPECT_EQ(read_int(wide(path), L"Setup.Paths", L"Dir", 7), 7);
  EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_DATATYPE);
  EXPECT_EQ(read_string(wide(path), L"Setup.Paths", L"dir", L"d"), L"/opt/x");
  EXPECT_EQ(read_string(wide(path), L"Other", L"dir", L"d"), L"d");
  EXPECT_EQ(p::GetLastError(), p::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(read_string(wide(sandbox_path("missing.ini")), L"Setup", L"dir", L"d"), L"d");
  EXPECT_EQ(p::GetLastError(), p::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_int(wide(sandbox_path("missing.ini")), L"Setup", L"dir", 7), 7);
  EXPECT_EQ(p::GetLastError(), p::ERROR_FILE_NOT_FOUND);
}

p::HANDLE open_for_writing(const std::string& path) {
  // OPEN_ALWAYS keeps the content of an existing file, so what the Save tests find afterwards is
  // the work of Save and not of the open. The caller owns the handle.
  return p::CreateFileW(wide(path).c_str(), p::GENERIC_READ | p::GENERIC_WRITE, 7, nullptr, p::OPEN_ALWAYS, 0, nullptr);
}

TEST(IniSave, ReplacesTheWholeContent) {
  // The old content is far longer than the 15 bytes saved below, so any x left behind would show
  // that the file was not cut to its new length.
  const std::string path = write_file(sandbox_path("out.ini"), std::string(200, 'x'));
  IniFile document;
  IniFile::Node::get_or_create_section(document.root, L"s").values[L"k"] = L"v";
  document.encoding = IniFile::utf8;
  qel::files::handle_holder file(open_for_writing(path));
  p::SetLastError(5);
  ASSERT_TRUE(document.Save(file.get()));
  EXPECT_EQ(p::GetLastError(), 0u);
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBF\r\n[s]\r\nk=v\r\n");
}

TEST(IniSave, FailuresAreReportedNotThrown) {
  const std::string path = write_file(sandbox_path("out.ini"), "old");
  qel::files::handle_holder file(open_for_writing(path));
  IniFile document;
  IniFile::Node::get_or_create_section(document.root, L"s").values[L"k"] = L"v";
  {
    p::testing::failure_scope scope;
    p::testing::inject_failure("WriteFile", p::ERROR_DISK_FULL, 1, "out.ini");
    EXPECT_FALSE(document.Save(file.get()));
    EXPECT_EQ(p::GetLastError(), p::ERROR_DISK_FULL);
  }
  qel::files::handle_holder read_only(
      p::CreateFileW(wide(path).c_str(), p::GENERIC_READ, 7, nullptr, p::OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(document.Save(read_only.get()));
  EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
  // This case comes last because it spoils the document: 0 is no encoding that Save accepts.
  document.encoding = static_cast<IniFile::Encoding>(0);
  EXPECT_FALSE(document.Save(file.get()));
  EXPECT_EQ(p::GetLastError(), p::ERROR_INVALID_PARAMETER);
}

TEST(IniLoadConcurrency, LoadWaitsForAWriterHoldingTheLock) {
  const std::string path = write_file(sandbox_path("shared.ini"), "[s]\nk=old\n");
  qel::files::handle_holder writer(open_for_writing(path));
  p::OVERLAPPED start{};
  // The range starts at offset 0, and UnlockFileEx below must name the same range to release it.
  ASSERT_TRUE(p::LockFileEx(writer.get(), p::LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0, &start));
  std::atomic<bool> loaded{false};
  IniFile document;
  std::thread reader([&] {
    document.Load(wide(path));
    loaded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool loaded_while_locked = loaded;
  IniFile replacement;
  IniFile::Node::get_or_create_section(replacement.root, L"s").values[L"k"] = L"new";
  // Saved through the handle that owns the lock, so the writer is not blocked by itself.
  ASSERT_TRUE(replacement.Save(writer.get()));
  ASSERT_TRUE(p::UnlockFileEx(writer.get(), 0, 0xFFFFFFFF, 0, &start));
  reader.join();
  EXPECT_FALSE(loaded_while_locked);
  EXPECT_EQ(document.root.sections.at(L"s").values.at(L"k"), L"new");
  // The replacement was never parsed, so it is saved in the default UTF-16; the old file was
  // UTF-8. The encoding thus also proves which content was read.
  EXPECT_EQ(document.encoding, IniFile::utf16_little_endian);
}

}  // namespace
}  // namespace qel::ini
