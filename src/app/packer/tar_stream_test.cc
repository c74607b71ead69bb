// The multi-file body end to end: files -> tar thread -> pipe -> gzip stream -> a client that
// drains it, checked with gzip, pigz, GNU tar and Python's tarfile. Two threads run in every
// case, hence the suite names.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <random>

#include "app/globals.h"
#include "app/packer/packer.h"
#include "app/packer/testing/test_archives.h"
#include "app/payload_content.h"
#include "log/testing/log_capture.h"
#include "platform/unicode.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::bugreport::Packer {
namespace {

namespace t = qel::bugreport::testing;
namespace p = qel::platform;

// The packer's log records of a test, each as "<level number> <message>".
class LogCapture {
 public:
  std::vector<std::string> records() const {
    std::vector<std::string> result;
    for (const auto& record : capture_.records()) result.push_back(level_number(record.level) + " " + record.message);
    return result;
  }

 private:
  static std::string level_number(const std::string& name) {
    for (log::Level level = log::level::debug; level < log::level::off; ++level)
      if (log::level_name(level) == name) return std::to_string(level);
    return "?";
  }
  log::test::log_capture capture_;
};

// The options the packer reads, for one test.
struct OptionsScope {
  OptionsScope(bool debug, const std::string& logpath) {
    Globals::Instance().debug = debug;
    Globals::Instance().logpath = root::to_wide(logpath);
  }
  ~OptionsScope() { testing::reset_globals(); }
  OptionsScope(const OptionsScope&) = delete;
  OptionsScope& operator=(const OptionsScope&) = delete;
};

FileInfo file_info(std::shared_ptr<PayloadContent> content, bool delete_after = true, std::wstring name = {}) {
  return FileInfo{std::move(content), std::move(name), delete_after};
}

std::shared_ptr<PayloadContent> disk_file(const std::string& relative, const std::string& bytes) {
  return t::file_content(test::write_file(test::sandbox_path(relative), bytes));
}

struct Sent {
  bool complete;
  std::string body;  // the uploaded .tar.gz
  std::string path;  // where the test kept it
};

Sent send(std::vector<FileInfo>& files, unsigned seed = 1) {
  t::DrainingClient client(seed);
  const bool complete = SendFilesUsingTarGzip(client, t::DrainingClient::response(), L"logs_42", files);
  return {complete, client.received, test::write_file(test::sandbox_path("sent.tar.gz"), client.received)};
}

// The files a correct reader extracts, checked with both readers.
void expect_archive(const Sent& sent, const std::map<std::string, std::string>& expected) {
  t::expect_valid_gzip(sent.path);
  int status = -1;
  const std::string listing =
      test::run_command("tar --warning=no-alone-zero-block -tvzf '" + sent.path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << listing;
  for (const auto& [name, bytes] : expected) {
    EXPECT_NE(listing.find(root::format(" {} ", bytes.size())), std::string::npos) << name << "\n" << listing;
  }
  static int run = 0;
  const std::string tag = std::to_string(++run);
  t::expect_same_files(t::extract_with_gnu_tar(sent.path, test::sandbox_path("gnu" + tag), true), expected);
  t::expect_same_files(t::extract_with_python(sent.path, test::sandbox_path("py" + tag)), expected);
}

TEST(TarStreamConcurrency, PacksFilesOfEveryShape) {
  const std::string dir99 = "d";
  const std::string name99(99 - dir99.size() - 1, 'n');        // "d\nnn..." is 99 bytes
  const std::string name130 = std::string(120, 'L') + ".log";  // with its folder: 100+ bytes
  const std::map<std::string, std::string> expected = {
      {"logs\\empty.log", ""},
      {"logs\\block.bin", t::pattern(512)},
      {"logs\\block1.bin", t::pattern(513, 2)},
      {dir99 + "\\" + name99, "ninety-nine"},
      {"long\\" + name130, t::pattern(70000, 4)},
      {"text\\report.txt", "from memory\r\n"},
  };
  std::vector<FileInfo> files = {
      file_info(disk_file("x/logs/empty.log", "")),
      file_info(disk_file("x/logs/block.bin", t::pattern(512))),
      file_info(disk_file("x/logs/block1.bin", t::pattern(513, 2))),
      file_info(disk_file("x/" + dir99 + "/" + name99, "ninety-nine")),
      file_info(disk_file("x/long/" + name130, t::pattern(70000, 4))),
      file_info(t::string_content(L"report.txt", "from memory\r\n"), false, L"text"),
  };
  LogCapture log;
  const Sent sent = send(files);
  EXPECT_TRUE(sent.complete);
  expect_archive(sent, expected);
  for (const FileInfo& file : files) EXPECT_EQ(file.deleteAfterSubmit, file.content->kind == 0 && file.name.empty());
  const std::vector<std::string> records = log.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front(), "0 Began async tar compression thread...");
  EXPECT_EQ(records.back(), "0 Ended async tar compression thread.");
  EXPECT_NE(std::find(records.begin(), records.end(), "0 Added file 'report.txt' to payload"), records.end());
}

TEST(TarStreamConcurrency, EmptyListGivesOneZeroBlock) {
  std::vector<FileInfo> files;
  const Sent sent = send(files);
  EXPECT_TRUE(sent.complete);
  t::expect_valid_gzip(sent.path);
  EXPECT_EQ(t::gunzip(sent.path), std::string(512, '\0'));
  expect_archive(sent, {});
}

TEST(TarStreamConcurrency, UnreadableFirstFileIsSkippedAndKept) {
  std::vector<FileInfo> files = {
      file_info(t::file_content(test::write_file(test::sandbox_path("x/gone/a.log"), "a"))),
      file_info(disk_file("x/logs/b.log", "bbb")),
  };
  std::filesystem::remove(test::sandbox_path("x/gone/a.log"));
  LogCapture log;
  const Sent sent = send(files);
  EXPECT_FALSE(sent.complete);
  EXPECT_FALSE(files[0].deleteAfterSubmit) << "a file that was not sent stays on disk";
  EXPECT_TRUE(files[1].deleteAfterSubmit);
  expect_archive(sent, {{"logs\\b.log", "bbb"}});
  const std::string warning = "5 Skipping input file '" + test::sandbox_path("x/gone/a.log") +
                              "' since it cannot be read: Exception: CreateFile failed\nCode: 0x00000002 (2)";
  const std::vector<std::string> records = log.records();
  EXPECT_NE(std::find(records.begin(), records.end(), warning), records.end());
}

// Sizes of 8 GiB and more and times before 1970 or after the year 6325 have no tar header: the
// file is skipped with the reason, and nothing of it (not its long name) reaches the archive.
TEST(TarStreamConcurrency, FilesTheHeaderCannotHoldAreSkippedWithTheReason) {
  const std::wstring long_name = std::wstring(120, L'n') + L".log";
  auto too_big = t::string_content(long_name, "x");
  too_big->size = std::int64_t{8} << 30;
  auto too_early = t::string_content(L"early.log", "x", -10'000'000);
  auto too_late = t::string_content(L"late.log", "x", (std::int64_t{1} << 33) * 10'000'000);
  std::vector<FileInfo> files = {file_info(too_big, true, L"big"), file_info(too_early, true, L"time"),
                                 file_info(disk_file("x/logs/kept.log", "kept")), file_info(too_late, true, L"time")};
  LogCapture log;
  const Sent sent = send(files);
  EXPECT_FALSE(sent.complete);
  EXPECT_FALSE(files[0].deleteAfterSubmit);
  EXPECT_FALSE(files[1].deleteAfterSubmit);
  EXPECT_TRUE(files[2].deleteAfterSubmit);
  EXPECT_FALSE(files[3].deleteAfterSubmit);
  expect_archive(sent, {{"logs\\kept.log", "kept"}});
  const std::vector<std::string> records = log.records();
  for (const std::string& warning :
       {"5 Skipping input file '" + root::to_narrow(long_name) + "' since its size is more than a tar entry can hold",
        std::string("5 Skipping input file 'early.log' since its time is outside what a tar entry can hold"),
        std::string("5 Skipping input file 'late.log' since its time is outside what a tar entry can hold")}) {
    EXPECT_NE(std::find(records.begin(), records.end(), warning), records.end()) << warning;
  }
}

// Descriptors of this process (Linux: the entries of /proc/self/fd).
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Each file is open only while its entry is packed: a folder of many files never holds them all.
TEST(TarStreamConcurrency, FilesAreClosedOnceTheirEntryIsPacked) {
  std::vector<FileInfo> files;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = root::format("f{}.log", i);
    files.push_back(file_info(disk_file("x/many/" + name, name)));
    expected["many\\" + name] = name;
  }
  const std::size_t before = open_descriptors();
  const Sent sent = send(files);
  EXPECT_TRUE(sent.complete);
  EXPECT_LE(open_descriptors(), before) << "the payload still holds its 300 contents";
  expect_archive(sent, expected);
}

// A file name that is not UTF-8 reaches its file through the layer, and its entry name is the
// escaped form, which is UTF-8 and tells such names apart: two of them never become one entry.
// A UTF-8 name stays as it is; one that starts with the escape mark is escaped too.
TEST(TarStreamConcurrency, FileNamesThatAreNotUtf8AreEscapedApart) {
  const struct {
    const char* path;  // below x/
    const char* entry;
  } cases[] = {
      {"latin/caf\xE9.log", "*latin\\caf%dce9;.log"},
      {"g/bad\xFF.log", "*g\\bad%dcff;.log"},
      {"g/bad\xFE.log", "*g\\bad%dcfe;.log"},
      {"g/\xC3\xA9t\xC3\xA9 %41;.log", "g\\\xC3\xA9t\xC3\xA9 %41;.log"},
      {"*g/star.log", "**g\\star.log"},
  };
  std::vector<FileInfo> files;
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    test::write_file(test::sandbox_path(std::string("x/") + c.path), c.path);
    files.push_back(file_info(
        std::make_shared<PayloadFile>(0, root::to_wide(test::sandbox_path("x/")) + p::unicode::path_to_wide(c.path))));
    files.back().content->time = 0;
    expected[c.entry] = c.path;
  }
  const Sent sent = send(files);
  EXPECT_TRUE(sent.complete);
  expect_archive(sent, expected);
}

TEST(TarStreamConcurrency, FileThatShrinksIsZeroFilledAndKept) {
  const std::string data = t::pattern(20000, 6);
  std::vector<FileInfo> files = {
      file_info(disk_file("x/logs/shrinks.log", data)),  // the size is taken now...
      file_info(disk_file("x/logs/after.log", "after")),
  };
  std::filesystem::resize_file(test::sandbox_path("x/logs/shrinks.log"), 5000);  // ...and it shrinks
  const Sent sent = send(files);
  EXPECT_FALSE(sent.complete);
  EXPECT_FALSE(files[0].deleteAfterSubmit);
  EXPECT_TRUE(files[1].deleteAfterSubmit);
  expect_archive(
      sent, {{"logs\\shrinks.log", data.substr(0, 5000) + std::string(15000, '\0')}, {"logs\\after.log", "after"}});
}

TEST(TarStreamConcurrency, UnknownSizeComesFromTheContentsOwnPath) {
  const std::string path = test::write_file(test::sandbox_path("x/logs/sized.log"), "twelve bytes");
  std::vector<FileInfo> files = {
      file_info(t::file_content(path, /*size_known=*/false), true, L"Brand"),
  };
  const Sent sent = send(files);
  EXPECT_TRUE(sent.complete);
  expect_archive(sent, {{"logs\\sized.log", "twelve bytes"}});
}

TEST(TarStreamConcurrency, DebugCopyIsWhatWasUploaded) {
  std::filesystem::create_directories(test::sandbox_path("log"));
  std::vector<FileInfo> files = {file_info(disk_file("x/logs/a.log", t::pattern(100000)))};
  const Sent sent = [&] {
    OptionsScope options(true, test::sandbox_path("log"));
    return send(files, 4);
  }();
  EXPECT_TRUE(test::read_file(test::sandbox_path("log/lastsubmit.tar.gz")) == sent.body);
  int status = -1;
  const std::string listing = test::run_command("gzip -lN '" + sent.path + "'", &status);
  EXPECT_NE(listing.find("logs_42.tar\n"), std::string::npos) << listing;
}

TEST(TarStreamConcurrency, DebugCopyThatCannotBeOpenedFailsBeforeAnyUpload) {
  OptionsScope options(true, test::sandbox_path("missing/folder"));
  std::vector<FileInfo> files = {file_info(disk_file("x/logs/a.log", "a"))};
  t::DrainingClient client;
  try {
    SendFilesUsingTarGzip(client, t::DrainingClient::response(), L"logs_42", files);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 110);
    EXPECT_EQ(std::string(e.what()),
              "Failed to open file '" + test::sandbox_path("missing/folder/lastsubmit.tar.gz") + "' for writing.");
  }
  EXPECT_TRUE(client.received.empty());
  EXPECT_TRUE(files[0].deleteAfterSubmit);
}

// The upload breaks while the tar thread waits on a full pipe: the call must wake it, wait for
// it, keep every file that was not sent and pass the upload's error on.
TEST(TarStreamConcurrency, UploadFailureWakesTheWriterAndPassesThrough) {
  std::mt19937 random(3);
  std::string noise(3 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::vector<FileInfo> files = {
      file_info(disk_file("x/big/noise.bin", noise)),
      file_info(disk_file("x/logs/later.log", "later")),
  };
  LogCapture log;
  t::DrainingClient client(2, 200000);
  try {
    SendFilesUsingTarGzip(client, t::DrainingClient::response(), L"logs_42", files);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 12030);
  }
  EXPECT_FALSE(files[0].deleteAfterSubmit);
  EXPECT_FALSE(files[1].deleteAfterSubmit);
  const std::vector<std::string> records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "0 Ended async tar compression thread.") << "the call waited for the tar thread";
  const bool error_logged = std::any_of(records.begin(), records.end(), [](const std::string& r) {
    return r.rfind("7 Error in tar packing thread\n", 0) == 0 &&
           r.find("Output stream was already closed") != std::string::npos;
  });
  EXPECT_TRUE(error_logged);
}

}  // namespace
}  // namespace qel::bugreport::Packer
