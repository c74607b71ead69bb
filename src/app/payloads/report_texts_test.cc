// Report texts: file lines checked against sha256sum and stat, the process and service lines,
// and the five texts of a report.
#include "app/payloads/report_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/globals.h"
#include "env_scope.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::read_all;

// Empty parts are kept, so n separators always give n + 1 parts: "a;;b" becomes "a", "" and "b".
// The field positions checked in the tests depend on this.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The lines of a text after its byte-order mark, by path (the first field).
std::map<std::string, std::vector<std::string>> lines_by_path(const std::string& text) {
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_FALSE(text.ends_with("\r\n"));
  std::map<std::string, std::vector<std::string>> lines;
  // split returns at least one part, so fields[0] exists even for an empty line; a text with only
  // the mark gives a single entry under the empty path. A path listed twice keeps its last line.
  for (const std::string& line : split(text.substr(3), "\r\n")) {
    auto fields = split(line, ";");
    lines[fields[0]] = fields;
  }
  return lines;
}

// Works only for paths without a single quote, which would end the quoting early.
std::string shell_quote(const std::string& path) { return "'" + path + "'"; }

std::string sha256sum(const std::string& path) {
  // The tool prints the digest followed by the path; cut keeps the digest and tr drops the
  // newline, so the result can be compared directly with a field.
  return test::run_command("sha256sum " + shell_quote(path) + " | cut -d' ' -f1 | tr -d '\\n'");
}

// "<creation> <last write>" in seconds, as stat prints them.
std::string stat_times(const std::string& path) {
  // -L follows symbolic links, so the times are those of the target.
  return test::run_command("stat -L -c '%W %Y' " + shell_quote(path) + " | tr -d '\\n'");
}

// The report reads programpath and path from the Globals singleton; resetting it before and after
// stops one test's folders from showing up in another's report.
class ReportTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override { testing::reset_globals(); }
};

TEST_F(ReportTextsTest, DetailedListingMatchesSha256sumAndStat) {
  const std::string folder = test::sandbox_path("program");
  const std::string a = test::write_file(folder + "/a.txt", "abc");
  // 3 << 20 is 3,145,728 bytes, or 49,152 SHA-256 blocks of 64 bytes, whereas "abc" fits into one
  // block.
  const std::string big = test::write_file(folder + "/big.bin", std::string(3 << 20, 'x'));
  test::write_file(folder + "/sub/deep.txt", "deep");
  std::filesystem::create_symlink(a, folder + "/link.txt");
  // A last-write time apart from the creation time, so that the two fields cannot be swapped.
  test::run_command("touch -m -d '2001-02-03 04:05:06' " + shell_quote(big));

  const auto text = read_all(*FormatFileList(ListFiles(root::to_wide(folder), false, L"*", true)));
  auto lines = lines_by_path(text);
  ASSERT_EQ(lines.size(), 3u) << text;  // the subfolder's file is not listed without recursion
  for (const std::string& path : {a, big}) {
    SCOPED_TRACE(path);
    // Positions in a line: 0 path, 1 size, 2 version, 3 platform, 4 digest, 5 link target, 6
    // creation, 7 last write.
    const auto& fields = lines.at(path);
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[1], std::to_string(std::filesystem::file_size(path)));
    EXPECT_EQ(fields[2], "");
    EXPECT_EQ(fields[3], "");
    EXPECT_EQ(fields[4], sha256sum(path));
    EXPECT_EQ(fields[5], "");
    EXPECT_EQ(fields[6] + " " + fields[7], stat_times(path));
  }
  // Written out by hand: the digest of "abc".
  EXPECT_EQ(lines.at(a)[4], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The link shows its target and carries the digest of the file it leads to.
  const auto& link = lines.at(folder + "/link.txt");
  ASSERT_EQ(link.size(), 8u);
  EXPECT_EQ(link[4], sha256sum(a));
  // The target is the absolute path because the link was created with one.
  EXPECT_EQ(link[5], a);

  // The same folder with recursion switched on; only now must the subfolder's file appear.
  const auto recursive = lines_by_path(read_all(*FormatFileList(ListFiles(root::to_wide(folder), true, L"*", true))));
  EXPECT_EQ(recursive.count(folder + "/sub/deep.txt"), 1u);
}

TEST_F(ReportTextsTest, PlainListingHasNoDigestsAndAMissingFolderIsEmpty) {
  const std::string folder = test::sandbox_path("logs");
  const std::string file = test::write_file(folder + "/x.log", "12345");
  const auto records = ListFiles(root::to_wide(folder), true, L"*", false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].digest.empty());
  const auto lines = lines_by_path(read_all(*FormatFileList(records)));
  // Version, platform, digest and link stay empty but keep their separators, so the times are
  // still fields 6 and 7.
  EXPECT_EQ(lines.at(file), (std::vector<std::string>{file, "5", "", "", "", "", split(stat_times(file), " ")[0],
                                                      split(stat_times(file), " ")[1]}));
  EXPECT_TRUE(ListFiles(root::to_wide(test::sandbox_path("missing")), true, L"*", true).empty());
}

TEST_F(ReportTextsTest, FileLineFields) {
  struct Case {
    const wchar_t* path;
    files::FileVersion version;
    std::uint32_t platform;
    std::vector<std::uint8_t> digest;
    const wchar_t* link;
    std::string expected;
  };
  // The ".sys" row has platform 2 and must not show it, since only ".dll" and ".exe" do. "X.DLL"
  // has platform 0 and must not throw, which shows that the suffix check is case-sensitive. The
  // next two rows map 2 to x64 and 5 to arm64, and the last one checks that a non-ASCII path comes
  // out as UTF-8.
  const std::vector<Case> cases = {
      {L"/d/a.sys", {1, 2, 3, 4}, 2, {}, L"", "/d/a.sys;7;1.2.3.4;;;;10;20"},
      {L"/d/X.DLL", {0, 0, 0, 1}, 0, {}, L"", "/d/X.DLL;7;0.0.0.1;;;;10;20"},
      {L"/d/a.dll", {}, 2, {0xab, 0x01}, L"", "/d/a.dll;7;;x64;ab01;;10;20"},
      {L"/d/b.exe", {}, 5, {}, L"/t/b", "/d/b.exe;7;;arm64;;/t/b;10;20"},
      {L"/d/\u00e9.txt", {}, 0, {}, L"", "/d/\xc3\xa9.txt;7;;;;;10;20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // These paths need not exist: the line is built from the record and the two given times,
    // without touching the file system.
    DetailedFileInfo record;
    record.path = c.path;
    record.size = 7;
    record.version = c.version;
    record.platform = c.platform;
    record.digest = c.digest;
    record.linkTarget = c.link;
    EXPECT_EQ(detail::format_file_line(record, 10, 20), c.expected);
  }
  // The platform keeps its default of 0, which has no name, and the ".exe" suffix forces the
  // lookup.
  DetailedFileInfo unknown;
  unknown.path = L"/d/c.exe";
  EXPECT_THROW(detail::format_file_line(unknown, 1, 2), exceptions::error);
}

TEST_F(ReportTextsTest, VanishedFileIsLeftOutAndTheOthersStay) {
  const std::string kept = test::write_file(test::sandbox_path("p/kept.txt"), "k");
  DetailedFileInfo gone;
  gone.path = root::to_wide(test::sandbox_path("p/gone.txt"));
  DetailedFileInfo present;
  present.path = root::to_wide(kept);
  // The missing file comes first, so a listing that stopped at the failure would lose the file
  // that exists.
  const auto lines = lines_by_path(read_all(*FormatFileList({gone, present})));
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.count(kept), 1u);
}

TEST_F(ReportTextsTest, ProcessAndServiceLines) {
  // The middle entry keeps an empty image path; the expected text shows that it leaves no blank
  // line behind.
  std::vector<systools::ProcessEntry> processes(3);
  processes[0].image_path = L"/usr/bin/a";
  processes[2].image_path = L"/usr/bin/c";
  EXPECT_EQ(read_all(*FormatProcessList(processes)), "\xEF\xBB\xBF/usr/bin/a\r\n/usr/bin/c");
  std::vector<systools::ServiceManager::ServiceEntry> services(2);
  services[0].service_name = L"ssh";
  services[0].status.dwCurrentState = 4;
  services[1].service_name = L"cron";
  services[1].status.dwCurrentState = 1;
  EXPECT_EQ(read_all(*FormatServiceList(services)), "\xEF\xBB\xBFssh: 4\r\ncron: 1");
  // With no entries the text is still the three bytes of the mark.
  EXPECT_EQ(read_all(*FormatServiceList({})), "\xEF\xBB\xBF");
}

TEST_F(ReportTextsTest, ReportHoldsFiveTextsAndAnEmptyPathListGivesZeroBytes) {
  const std::string program = test::sandbox_path("program");
  test::write_file(program + "/a.txt", "abc");
  test::write_file(program + "/sub/b.txt", "b");
  Globals::Instance().programpath = root::to_wide(program);
  std::vector<FileInfo> files;
  AppendReportTexts(files);
  ASSERT_EQ(files.size(), 5u);
  const std::vector<std::wstring> names = {L"DriverList", L"ProgramFiles", L"LogFiles", L"ProcessList", L"ServiceList"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(files[i].content->name, names[i]);
    EXPECT_EQ(files[i].content->kind, 3u);
    EXPECT_TRUE(files[i].name.empty());
    EXPECT_FALSE(files[i].deleteAfterSubmit);
  }
  // No log folders are set after the reset, so nothing is formatted and not even a byte-order mark
  // is written, unlike in the other texts.
  EXPECT_EQ(files[2].content->size, 0);
  EXPECT_EQ(read_all(files[2].content->GetStream()->Stream()), "");
  // Without "hash" the program folder is listed flat, still with digests.
  const auto programs = lines_by_path(read_all(files[1].content->GetStream()->Stream()));
  // sub/b.txt lies in a subfolder and `hash` was not set, so it must be missing here.
  EXPECT_EQ(programs.count(program + "/sub/b.txt"), 0u);
  EXPECT_EQ(programs.at(program + "/a.txt")[4], sha256sum(program + "/a.txt"));
  // Our own process is running, so the process list names at least one image.
  EXPECT_GT(read_all(files[3].content->GetStream()->Stream()).size(), 3u);
}

// The driver list holds the kernel modules (service types 1, 2 and 8), the service list the
// services (types 16 and 32), both from the layer's services provider.
TEST_F(ReportTextsTest, DriverAndServiceListsTakeTheirOwnKinds) {
  // Fixed input makes the expected lines independent of the services and modules on the machine
  // running the test. The scope is a local object, so it lasts through the AppendReportTexts call
  // below.
  const test::env_scope provider(
      "QEL_SERVICES_FILE",
      test::write_file(test::sandbox_path("services.txt"),
                       "[list-units]\ncron.service loaded active running Cron daemon\n"
                       "ssh.service loaded inactive dead Secure Shell server\n"
                       "[show]\nId=cron.service\nLoadState=loaded\nUnitFileState=enabled\nExecStart=\nUser=\n"
                       "MainPID=612\nExecMainStatus=0\n\n"
                       "Id=ssh.service\nLoadState=loaded\nUnitFileState=enabled\nExecStart=\nMainPID=0\n"
                       "[modules]\next4 1015808 1 - Live 0x0000000000000000\n"
                       "loop_x 32768 0 - Unloading 0x0000000000000000\n[modules.dep]\n"));
  std::vector<FileInfo> files;
  AppendReportTexts(files);
  ASSERT_EQ(files.size(), 5u);
  // The module in state Live is reported as 4 (running) and the one in state Unloading as 3 (stop
  // pending).
  EXPECT_EQ(read_all(files[0].content->GetStream()->Stream()),
            "\xEF\xBB\xBF"
            "ext4: 4\r\nloop_x: 3");
  // The ".service" suffix is gone from the names; the active unit is reported as 4 (running) and
  // the inactive one as 1 (stopped).
  EXPECT_EQ(read_all(files[4].content->GetStream()->Stream()),
            "\xEF\xBB\xBF"
            "cron: 4\r\nssh: 1");
}

// After the program folder, the system folder's "Drivers" is listed twice: the product's drivers
// of either prefix, and nothing else.
TEST_F(ReportTextsTest, ProgramFilesListTheProductsDriversOfBothPrefixes) {
  const std::string drivers = test::sandbox_path("var/lib/qel/windows/system32/Drivers");
  // ext4.sys has neither prefix, and aqel.sys holds "qel" only after its first letter, so it shows
  // that the mask is tied to the start of the name.
  for (const char* name : {"qel_fs.sys", "wekmon.sys", "ext4.sys", "aqel.sys"})
    test::write_file(drivers + "/" + name, name);
  test::write_file(test::sandbox_path("program/a.txt"), "abc");
  Globals::Instance().programpath = root::to_wide(test::sandbox_path("program"));
  std::vector<FileInfo> files;
  AppendReportTexts(files);
  ASSERT_EQ(files.size(), 5u);
  std::vector<std::string> names;
  // Either kind of slash may come before the file name, since the driver folder is joined with a
  // backslash. Without any separator npos + 1 is 0 and the whole path is kept.
  for (const auto& [path, fields] : lines_by_path(read_all(files[1].content->GetStream()->Stream())))
    names.push_back(path.substr(path.find_last_of("\\/") + 1));
  // The map is ordered by full path, so the bare names need sorting before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "qel_fs.sys", "wekmon.sys"}));
}

TEST_F(ReportTextsTest, LogFilesTextHasOneByteOrderMarkPerFolder) {
  Globals::Instance().path = {root::to_wide(test::sandbox_path("l1")), root::to_wide(test::sandbox_path("l2"))};
  const std::string one = test::write_file(test::sandbox_path("l1/a.log"), "a");
  // This file lies in a subfolder, so the test also shows that the log folders are listed
  // recursively.
  const std::string two = test::write_file(test::sandbox_path("l2/deep/b.log"), "b");
  std::vector<FileInfo> files;
  AppendReportTexts(files);
  ASSERT_EQ(files.size(), 5u);
  const std::string text = read_all(files[2].content->GetStream()->Stream());
  // The search starts at 3 to step over the mark that opens the text and find the one that begins
  // the second folder's part.
  const std::size_t second = text.find("\xEF\xBB\xBF", 3);
  ASSERT_NE(second, std::string::npos);
  // Each part must pass the checks of lines_by_path on its own: it starts with a mark and does not
  // end in CRLF, so no line break stands between the folders.
  EXPECT_EQ(lines_by_path(text.substr(0, second)).count(one), 1u);
  EXPECT_EQ(lines_by_path(text.substr(second)).count(two), 1u);
}

}  // namespace
}  // namespace qel::bugreport
