// Log collection: the folders and setup files gathered, the delete flags, the masks and the
// content filter (which fail closed), UseRegistry and the registry dumps checked with iconv
// against values written through regtool.
#include "app/payloads/log_collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "app/globals.h"
#include "app/wildcards.h"
#include "kalvik/installer_state.h"
#include "kalvik/paths.h"
#include "log/testing/log_capture.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "storage/process_storage.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

// The same text as kDefaultLogFileFilter in log_payload.h, repeated as a literal here, so a mask
// added there has to be added here by hand.
const wchar_t* const kDefaultMasks =
    L"*.ini;*.log;*.log.1;*.log.old;*.xml;*.json;*.def;*.etl;*.bxlog;*.taskperflog.gz;license.*";
// The single quote opened here is closed by each user of the constant, directly or after a subkey,
// as in kProperties + "\\settings\\Common' Name REG_SZ value". The quotes keep the shell from
// touching the backslashes of the key.
const char* const kProperties = "'HKLM\\SOFTWARE\\Lumiscan\\Brenvale\\properties";

// The least Payload that CollectLogFiles accepts: the overrides return constants or do nothing, so
// a test sees just what the collection put into `files`.
class CollectPayload final : public Payload {
 public:
  std::uint32_t TypeId() const override { return 2; }
  std::uint32_t SubType() const override { return 100; }
  void Timestamp(std::int64_t& time) const override { time = 0; }
  std::wstring Name() const override { return L"LogFiles"; }
  std::int32_t MaxFailures() const override { return 3; }
  bool SubmitToServer(const std::string&, const std::string&) override { return false; }
  bool Submit() override { return false; }
  PayloadReadiness CheckReadiness(bool) override { return PayloadReadiness::ReadyToSend; }
  void AfterSubmit() override {}
  void PrepareContents() override {}
  void Delete(const FileInfo&) override {}
};

// Runs the helper from the build folder named by QEL_TEST_BINARY_DIR, or from the current folder
// when that is unset. Without `status` a failed call shows only in the text returned.
std::string regtool(const std::string& arguments, int* status = nullptr) {
  const char* build = std::getenv("QEL_TEST_BINARY_DIR");
  return test::run_command(std::string(build ? build : ".") + "/tests/support/regtool " + arguments, status);
}

// For set-up steps that must succeed. ASSERT_EQ leaves only this helper, so the calling test still
// runs on after a failure, with the failure recorded.
void regtool_ok(const std::string& arguments) {
  int status = -1;
  const std::string output = regtool(arguments, &status);
  ASSERT_EQ(status, 0) << arguments << ": " << output;
}

// Collected path (relative to the sandbox for files on disk) -> delete flag.
std::map<std::string, bool> collected(const Payload& payload) {
  // Keyed by name, so two files of one name would show as a single entry with the flag of the
  // later one.
  std::map<std::string, bool> result;
  const std::string root = test::sandbox_root() + "/";
  for (const auto& file : payload.files) {
    std::string name = root::to_narrow(file.content->name);
    // Registry dumps have a bare name such as "settings.ini" and keep it; a file under the sandbox
    // loses the root, leaving for example "logs/a.ETL".
    if (name.starts_with(root)) name = name.substr(root.size());
    result[name] = file.deleteAfterSubmit;
  }
  return result;
}

// Empties the process-storage entry of `name` again, freeing what it held.
void clear_storage_entry(const char* name) {
  process_storage::block& storage = process_storage::get_storage_block();
  // Held until the old buffers are released, so the swap and the release happen under one lock.
  std::lock_guard guard(storage.lock);
  const process_storage::entry previous =
      process_storage::insert(name, process_storage::entry{nullptr, storage.heap, nullptr, 0});
  // Value and type buffer go back to the heap recorded in the old entry, which need not be the
  // heap of the current block.
  process_storage::deallocate(previous.heap, previous.value);
  process_storage::heap_buffer::adopt(previous.heap, previous.type, previous.type_length);
}

using qel::test::read_all;

// Points the log, data and setup folders at the sandbox and fills them with names that each test
// one rule: upper-case extensions, a recorder name that is no .etl, a file no mask covers
// (notes.txt), and other.def, which fits "*.def" but is not one of the setup files gathered.
class LogCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests set options such as noRecurse and contentfilter in the shared Globals; resetting
    // before and after each test keeps them from leaking into the next.
    testing::reset_globals();
    Globals& globals = Globals::Instance();
    globals.path = {root::to_wide(test::sandbox_path("logs"))};
    globals.datapath = root::to_wide(test::sandbox_path("data"));
    globals.configpath = root::to_wide(test::sandbox_path("setup"));
    for (const char* file :
         {"logs/trace_wpr_record_1.etl", "logs/x.taskperflog.gz", "logs/a.ETL", "logs/b.etl", "logs/wpr_record_2.log",
          "logs/Report.LOG", "logs/notes.txt", "logs/sub/deep.log", "data/state.json", "data/sub/x.xml",
          "setup/stats.ini", "setup/config.def", "setup/other.def"})
      test::write_file(test::sandbox_path(file), std::string("content of ") + file);
    std::filesystem::create_symlink(test::sandbox_path("logs/Report.LOG"), test::sandbox_path("logs/link.log"));
    std::filesystem::create_directories(test::sandbox_path("elsewhere"));
    test::write_file(test::sandbox_path("elsewhere/hidden.log"), "x");
    // hidden.log lies outside the collected folders and can be reached only through this link, so
    // finding it would prove that the link was followed.
    std::filesystem::create_directory_symlink(test::sandbox_path("elsewhere"), test::sandbox_path("logs/dirlink"));
  }
  void TearDown() override { testing::reset_globals(); }
};

TEST_F(LogCollectionTest, GathersFoldersAndSetupFilesWithDeleteFlags) {
  log::test::log_capture capture;
  CollectPayload payload;
  CollectLogFiles(payload, kDefaultMasks);
  // The whole map is compared, so a file too many fails the test as well as a missing one or a
  // wrong flag.
  const std::map<std::string, bool> expected = {
      {"logs/trace_wpr_record_1.etl", true},
      {"logs/x.taskperflog.gz", true},
      {"logs/a.ETL", false},
      {"logs/b.etl", false},  // only recordings of the trace recorder go
      {"logs/wpr_record_2.log", false},
      {"logs/Report.LOG", false},
      {"logs/sub/deep.log", false},
      {"data/state.json", false},
      {"data/sub/x.xml", false},
      {"setup/stats.ini", false},
      {"setup/config.def", false},
  };
  EXPECT_EQ(collected(payload), expected);
  for (const auto& file : payload.files) {
    EXPECT_EQ(file.content->kind, 2u);
    EXPECT_TRUE(file.name.empty());
  }
  // The link to a file is named in the log as skipped; the link to a folder is never followed.
  EXPECT_TRUE(capture.contains("notice", "link.log"));
  // Setup files that do not exist are skipped without a word; a folder in a setup file's place
  // is named.
  for (const char* absent : {"setup.ini", "servers.def", "opm.def"}) EXPECT_FALSE(capture.contains("notice", absent));
}

TEST_F(LogCollectionTest, SetupNameThatIsNoRegularFileIsNamed) {
  // A folder stands for a name that exists but is no regular file, while setup.ini, which does not
  // exist at all, must stay unmentioned.
  std::filesystem::create_directories(test::sandbox_path("setup/opm.def"));
  log::test::log_capture capture;
  CollectPayload payload;
  CollectLogFiles(payload, kDefaultMasks);
  EXPECT_EQ(collected(payload).count("setup/opm.def"), 0u);
  EXPECT_TRUE(capture.contains("notice", "Not collected (not a regular file): " + test::sandbox_path("setup/opm.def")));
  EXPECT_FALSE(capture.contains("notice", "setup.ini"));
}

// The company's subscriptions folder is collected with its subfolders, nothing of it deleted.
TEST_F(LogCollectionTest, SubscriptionsFolderIsCollected) {
  const std::string folder = root::to_narrow(kalvik::GetSubscriptionsDirectory(kalvik::GetCompanyDataDirectory()));
  const std::string one = test::write_file(folder + "/plan.xml", "<plan/>");
  const std::string two = test::write_file(folder + "/old/plan.json", "{}");
  CollectPayload payload;
  CollectLogFiles(payload, kDefaultMasks);
  std::map<std::string, bool> found;
  // Full paths are used as keys here, to be compared with the paths that write_file returned.
  for (const auto& file : payload.files) found[root::to_narrow(file.content->name)] = file.deleteAfterSubmit;
  EXPECT_EQ(found.count(one), 1u);
  EXPECT_EQ(found.count(two), 1u);
  // operator[] would add a missing path with false and so pass; the two counts above are what
  // prove that the files were collected.
  EXPECT_FALSE(found[one] || found[two]);
}

TEST_F(LogCollectionTest, NoRecurseAppliesToTheLogFoldersOnly) {
  Globals::Instance().noRecurse = true;
  CollectPayload payload;
  CollectLogFiles(payload, kDefaultMasks);
  const auto found = collected(payload);
  EXPECT_EQ(found.count("logs/sub/deep.log"), 0u);
  // Makes sure that the missing deep.log comes from the option and not from an empty collection.
  EXPECT_EQ(found.count("logs/Report.LOG"), 1u);
  EXPECT_EQ(found.count("data/sub/x.xml"), 1u);
}

TEST_F(LogCollectionTest, ContentFilterKeepsMatchingFilesAndDropsDumps) {
  // The fixture's files hold "content of ..." and so lack the word; this one alone has it in the
  // exact case.
  test::write_file(test::sandbox_path("logs/needle.log"), "hay needle hay");
  test::write_file(test::sandbox_path("logs/Needle2.log"), "NEEDLE");  // the content test is exact
  // Gives the store a subkey to dump. The dump passes the "*.ini" mask but cannot be searched, so
  // the content filter drops it and logs the error checked below.
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common' Name REG_SZ value");
  regtool_ok("set " + std::string(kProperties) + "' UseRegistry REG_DWORD 1");
  Globals::Instance().contentfilter = "needle";
  log::test::log_capture capture;
  CollectPayload payload;
  CollectLogFiles(payload, kDefaultMasks);
  EXPECT_EQ(collected(payload), (std::map<std::string, bool>{{"logs/needle.log", false}}));
  EXPECT_TRUE(capture.contains("error", "Failed to search file 'settings.ini' for match."));
}

// File names are lowered before they meet the masks, but masks are taken as written: "*.LOG" can
// never fit, while "report.*" finds Report.LOG.
TEST_F(LogCollectionTest, UpperCaseMaskMatchesNothing) {
  CollectPayload payload;
  CollectLogFiles(payload, L"*.LOG");
  EXPECT_TRUE(payload.files.empty());
  CollectLogFiles(payload, L"report.*");
  EXPECT_EQ(collected(payload), (std::map<std::string, bool>{{"logs/Report.LOG", false}}));
}

TEST_F(LogCollectionTest, BadMaskFailsClosed) {
  log::test::log_capture capture;
  CollectPayload payload;
  // The valid "*.log" in front does not rescue the list: one bad item voids all of it, so the log
  // files of the fixture are left out too.
  CollectLogFiles(payload, L"*.log;a*b*c");
  EXPECT_TRUE(payload.files.empty());
  EXPECT_TRUE(capture.contains("error", "Failed to generate log file list"));
  EXPECT_TRUE(capture.contains("error", "Invalid wildcard: a*b*c. '*' can be specified only once."));
}

TEST_F(LogCollectionTest, RegistryDumpDecodesToTheWrittenValues) {
  regtool_ok("set " + std::string(kProperties) + "' UseRegistry REG_DWORD 1");
  // A value directly in the store's key belongs to no subkey and therefore to no section, so it
  // must not appear in the dump.
  regtool_ok("set " + std::string(kProperties) + "\\settings' TopLevel REG_SZ not-exported");
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common' Name REG_SZ 'gr\xC3\xBC\xC3\x9F dich'");
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common' Count REG_DWORD 42");
  // One more than a DWORD can hold: 0x100000000 is 4294967296, and a cut to 32 bits would show as
  // 0.
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common' Big REG_QWORD 0x100000000");
  // The bytes are read as two UTF-16LE units, 0x0068 and 0x0069, which gives "hi" in the dump.
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common' Blob REG_BINARY 68006900");
  // A multi-string has no text form, so the key is left out without spoiling the rest of the
  // section.
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common' List REG_MULTI_SZ a b");
  // A nested subkey becomes a section of its own, its path joined with a dot: "Common.Deep".
  regtool_ok("set " + std::string(kProperties) + "\\settings\\Common\\Deep' Level REG_DWORD 2");
  // This store has a value but no subkey: it still yields a file, one without sections.
  regtool_ok("set " + std::string(kProperties) + "\\empty' Ignored REG_DWORD 1");
  CollectPayload payload;
  CollectLogFiles(payload, L"*.ini");
  std::map<std::wstring, const FileInfo*> dumps;
  // The pointers lead into payload.files and hold only as long as that list is not changed. The
  // fixture's stats.ini fits the mask too, so the dumps are looked up by name.
  for (const auto& file : payload.files) dumps[file.content->name] = &file;
  ASSERT_EQ(dumps.count(L"settings.ini"), 1u);
  ASSERT_EQ(dumps.count(L"empty.ini"), 1u);
  const FileInfo& dump = *dumps[L"settings.ini"];
  EXPECT_EQ(dump.content->kind, 2u);
  EXPECT_FALSE(dump.deleteAfterSubmit);
  const std::string bytes = read_all(dump.content->GetStream()->Stream());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // The two bytes of the byte order mark are cut off because iconv, told UTF-16LE outright, would
  // turn them into a character of the text.
  const std::string file = test::write_file(test::sandbox_path("dump.ini"), bytes.substr(2));
  int status = -1;
  const std::string text = test::run_command("iconv -f UTF-16LE -t UTF-8 '" + file + "'", &status);
  ASSERT_EQ(status, 0);
  for (const char* line : {"[Common]\r\n", "Name=gr\xC3\xBC\xC3\x9F dich\r\n", "Count=42\r\n", "Big=4294967296\r\n",
                           "Blob=hi\r\n", "[Common.Deep]\r\n", "Level=2\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(text.find("List"), std::string::npos) << text;
  EXPECT_EQ(text.find("TopLevel"), std::string::npos) << text;
  // With lines ending in CR LF even a blank line gives "\r\n\r\n", so two LF in a row can only
  // mean a lost CR.
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "LF without CR:\n" << text;
  // The empty store gives a document without sections.
  const std::string empty = read_all(dumps[L"empty.ini"]->content->GetStream()->Stream());
  EXPECT_EQ(empty.find('['), std::string::npos);
}

TEST_F(LogCollectionTest, UseRegistryReadsWritesOrTakesThePublishedEntry) {
  const std::string get = "get " + std::string(kProperties) + "' UseRegistry";
  // No installer state: the in-house component is not installed, so the value is written.
  int status = -1;
  // Proves that the value is absent at first, so the 1 read back below was written by UseRegistry
  // itself.
  regtool(get, &status);
  ASSERT_NE(status, 0);
  EXPECT_TRUE(UseRegistry());
  EXPECT_EQ(regtool(get), "1\n");
  // A stored 0 is read and kept.
  regtool_ok("set " + std::string(kProperties) + "' UseRegistry REG_DWORD 0");
  EXPECT_FALSE(UseRegistry());
  EXPECT_EQ(regtool(get), "0\n");
  // An entry a module published in the process storage wins over the registry.
  process_storage::set<bool>("qel::settings_wz::UseRegistry", true);
  // The registry still holds 0, so true can only come from the published entry.
  EXPECT_TRUE(UseRegistry());
  clear_storage_entry("qel::settings_wz::UseRegistry");
  // The published value was used but not written back: the stored 0 is unchanged and decides again
  // once the entry is empty.
  EXPECT_EQ(regtool(get), "0\n");
  EXPECT_FALSE(UseRegistry());
}

// With "kvr_gen_core" installed, a missing "UseRegistry" is written only from version 20.7 on.
TEST_F(LogCollectionTest, UseRegistryWithTheInHouseComponentFollowsTheRunningVersion) {
  const std::string product = "'HKLM\\SOFTWARE\\Lumiscan\\Brenvale'";
  regtool_ok("set " + product + " ProgramFolder REG_SZ '" + test::sandbox_path("inst") + "'");
  regtool_ok("set " + product + " DataFolder REG_SZ '" + test::sandbox_path("inst/data") + "'");
  regtool_ok("set " + product + " SetupFolder REG_SZ '" + test::sandbox_path("inst/setup") + "'");
  test::write_file(test::sandbox_path("inst/setup/setup.ini"),
                   "[Common]\nEdition=1\nProductId=lumiscan-qx\n[parts.program.current]\nname=qx\nversion=2300\n"
                   "[parts.program.groups]\nkvr_gen_core=1\n");
  // Checks the set-up first, so that a mistake in the keys or in setup.ini is not taken for a
  // wrong answer of UseRegistry.
  ASSERT_TRUE(kalvik::IsComponentInstalled(L"kvr_gen_core"));
  const std::string get = "get " + std::string(kProperties) + "' UseRegistry";
  // The top byte is the major version and the next one the minor: 0x14060000 is 20.6, 0x14070000
  // is 20.7 and 0x15000000 is 21.0. The case without a version has to come first, since
  // RunningVersion is not removed between cases.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"0x14060000", false}, {"0x14070000", true}, {"0x15000000", true}};
  for (const auto& [version, written] : cases) {
    SCOPED_TRACE(version ? version : "no running version");
    if (version)
      regtool_ok("set 'HKLM\\SOFTWARE\\Lumiscan\\Brenvale\\Volatile' RunningVersion REG_DWORD " + std::string(version));
    EXPECT_EQ(UseRegistry(), written);
    int status = -1;
    const std::string value = regtool(get, &status);
    // A failed read counts as an empty text, which is the expected result where nothing may be
    // written.
    EXPECT_EQ(status == 0 ? value : "", written ? "1\n" : "");
    // Each case needs the value missing at its start. The status is ignored because there is
    // nothing to delete after a case that wrote nothing.
    regtool("del " + std::string(kProperties) + "' UseRegistry");
  }
}

TEST(Wildcards, ParsesItemsInOrder) {
  struct Case {
    const wchar_t* list;
    std::vector<WildcardMask> masks;
  };
  // A mask is the text before the '*' and the text after it. Empty items are skipped, and an item
  // without '*' is stored as a prefix alone, so "setup.ini" means the same as "setup.ini*".
  const std::vector<Case> cases = {
      {L"", {}},
      {L"*.log;;*.ini", {{L"", L".log"}, {L"", L".ini"}}},
      {L"setup.ini", {{L"setup.ini", L""}}},
      {L"license.*;*", {{L"license.", L""}, {L"", L""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.list));
    EXPECT_EQ(ParseWildcards(c.list), c.masks);
  }
  // Caught by hand rather than with EXPECT_THROW, because the code and the exact message are
  // checked as well.
  try {
    ParseWildcards(L"*.log;a*b*c");
    ADD_FAILURE() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Invalid wildcard: a*b*c. '*' can be specified only once.");
  }
}

TEST(Wildcards, MatchesFileNamesExactCase) {
  struct Case {
    const wchar_t* masks;
    const wchar_t* path;
    bool matches;
  };
  // Prefix and suffix are tested separately and may overlap, so "a*a" fits the name "a". No case
  // is folded at this level, unlike in CollectLogFiles, and an empty list matches nothing.
  const std::vector<Case> cases = {
      {L"*", L"/any/thing", true},
      {L"*.log", L"/a/b.log", true},
      {L"*.log", L"C:\\a\\B.LOG", false},
      {L"license.*", L"/x/LICENSE.TXT", false},
      {L"license.*", L"/x/license.txt", true},
      {L"setup.ini", L"/c/setup.ini.bak", true},
      {L"a*a", L"/d/a", true},
      {L"ab*", L"/d/a", false},
      {L"*.log", L"/logs.log/file", false},  // only the name after the last separator counts
      {L"", L"/d/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(std::wstring(c.masks) + L" " + c.path));
    EXPECT_EQ(MatchesWildcards(ParseWildcards(c.masks), c.path), c.matches);
  }
}

}  // namespace
}  // namespace qel::bugreport
