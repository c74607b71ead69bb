// The metadata message of each payload kind, decoded by `protoc --decode_raw` (field numbers and
// raw values, independent of our .proto files) and compared with messages written out by hand.
// The sint fields (8, 9, 13, 14) show their zigzag form there: 2n for n >= 0, -2n-1 for n < 0.
#include "app/payload_metadata.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "RWSubmit.pb.h"
#include "app/packer/packer.h"
#include "app/packer/testing/test_archives.h"
#include "app/payloads/dump_payload.h"
#include "app/payloads/log_payload.h"
#include "app/testing/submission_fixture.h"
#include "kalvik/hardware_id.h"
#include "root/text.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kSecond;

std::wstring wide(const std::string& path) { return root::to_wide(path); }

std::string decode_raw(const std::string& bytes) {
  const std::string file = test::write_file(test::sandbox_path("metadata.bin"), bytes);
  int status = -1;
  const std::string text = test::run_command("protoc --decode_raw < '" + file + "'", &status);
  EXPECT_EQ(status, 0) << text;
  return text;
}

// The fields every kind shares, as the options and settings of the fixture give them.
const char* const kIdentity =
    "1: \"{A0B1C2D3-0000-4000-8000-00000000CAFE}\"\n"
    "2: \"1.2.3.4\"\n"
    "3: \"10.0.19045 0\"\n";
const char* const kOptions =
    "13: 74\n"  // fraction 37
    "14: 30\n"  // product 15
    "17: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n"
    "18: 1\n";

class MetadataTest : public testing::SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    Globals& globals = Globals::Instance();
    globals.fraction = 37;
    globals.product = 15;
    globals.force = true;
    settings_->Set(L"wzcfg://settings/Common/PropertyCommunity", std::int32_t{0});
    settings_->Set(L"wzdef://config/common/BuildJobName", L"job-7");
    settings_->Set(L"wzdef://config/common/BuildJobUrl", L"https://ci/7");
  }

  // Two files of 10 and 5 bytes.
  std::vector<FileInfo> two_files() {
    holder_.AddFile(2, wide(test::write_file(test::sandbox_path("logs/a.log"), "0123456789")), false, L"");
    holder_.AddFile(2, wide(test::write_file(test::sandbox_path("logs/notes/b.txt"), "01234")), false, L"");
    return holder_.files;
  }

  // The payload metadata of the first request the service received.
  std::string sent_metadata() const {
    RwRequest request;
    EXPECT_TRUE(request.ParseFromString(service_->file("001-md.bin")));
    return request.payload_metadata();
  }

  LogsPayload holder_{false};
};

TEST_F(MetadataTest, EveryCommonFieldWithTheSettingsModule) {
  com::bexal::winqual::RwWinQualMetadata message;
  FillMetadata({AvailableSettingsModule(), message}, two_files(), 100, 17'000'000'123'456'789);
  EXPECT_EQ(decode_raw(message.SerializeAsString()), std::string(kIdentity) +
                                                         "4: 0\n"
                                                         "7: 100\n"
                                                         "8: 30\n"          // 15 bytes
                                                         "9: 3400000024\n"  // 1700000012 s
                                                         "11: \"job-7\"\n"
                                                         "12: \"https://ci/7\"\n" +
                                                         kOptions +
                                                         "19: \"logs\\\\a.log\"\n"
                                                         "19: \"notes\\\\b.txt\"\n");
}

// Without a settings module the community switch counts as on and the build job fields are not
// set; an unset fraction and product are -1.
TEST_F(MetadataTest, WithoutTheSettingsModule) {
  Globals::Instance().fraction = -1;
  Globals::Instance().product = -1;
  Globals::Instance().force = false;
  com::bexal::winqual::RwWinQualMetadata message;
  FillMetadata({nullptr, message}, {}, 199, 0);
  EXPECT_EQ(decode_raw(message.SerializeAsString()), std::string(kIdentity) +
                                                         "4: 1\n"
                                                         "7: 199\n"
                                                         "8: 0\n"
                                                         "9: 0\n"
                                                         "13: 1\n"
                                                         "14: 1\n"
                                                         "17: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n"
                                                         "18: 0\n");
}

TEST_F(MetadataTest, DumpAddsItsDescriptionKindAndTime) {
  com::bexal::winqual::RwWinQualMetadata message;
  settings_->Set(L"wzcfg://settings/Common/PropertyCommunity", std::int32_t{3});
  const crashguard::DumpInfo dump{crashguard::UserDump, 1'600'000'000 * kSecond + 9, L"fault in m\u00fcdule"};
  FillDumpMetadata({AvailableSettingsModule(), message}, two_files(), dump);
  EXPECT_EQ(decode_raw(message.SerializeAsString()), std::string(kIdentity) +
                                                         "4: 1\n"
                                                         "5: \"fault in m\\303\\274dule\"\n"
                                                         "7: 1\n"
                                                         "8: 30\n"
                                                         "9: 3200000000\n"
                                                         "11: \"job-7\"\n"
                                                         "12: \"https://ci/7\"\n" +
                                                         kOptions +
                                                         "19: \"logs\\\\a.log\"\n"
                                                         "19: \"notes\\\\b.txt\"\n");
}

// Mended: the file list names each file as the body's entry does, in the body's order. A file
// with a name of its own (a registry dump, "Brand" + "store.ini") was listed without that name,
// and a file name that is not UTF-8 with U+FFFD in place of its stray byte.
TEST_F(MetadataTest, FileListIsTheBodysEntryNames) {
  std::vector<FileInfo> files = two_files();
  files.push_back({testing::string_content(L"store.ini", "[k]\r\n"), L"Brand", false});
  test::write_file(test::sandbox_path("logs/bad\xFF.log"), "ff");
  files.push_back(
      {std::make_shared<PayloadFile>(0, wide(test::sandbox_path("logs/bad")) + wchar_t{0xDCFF} + L".log"), L"", false});
  com::bexal::winqual::RwWinQualMetadata message;
  FillMetadata({nullptr, message}, files, 100, 0);
  const std::string decoded = decode_raw(message.SerializeAsString());
  EXPECT_NE(decoded.find("19: \"logs\\\\a.log\"\n"
                         "19: \"notes\\\\b.txt\"\n"
                         "19: \"Brand\\\\store.ini\"\n"
                         "19: \"*logs\\\\bad%dcff;.log\"\n"),
            std::string::npos)
      << decoded;

  testing::DrainingClient client;
  ASSERT_TRUE(Packer::SendFilesUsingTarGzip(client, testing::DrainingClient::response(), L"logs", files));
  const std::string body = test::write_file(test::sandbox_path("body.tar.gz"), client.received);
  int status = -1;
  EXPECT_EQ(test::run_command("tar --quoting-style=literal -tzf '" + body + "'", &status),
            "logs\\a.log\nnotes\\b.txt\nBrand\\store.ini\n*logs\\bad%dcff;.log\n");
  EXPECT_EQ(status, 0);
}

// A log collection as it goes to the service: its type, its creation time and its one file.
TEST_F(MetadataTest, LogCollectionSendsItsTypeTimeAndFiles) {
  Globals& globals = Globals::Instance();
  globals.path = {wide(test::sandbox_path("logs"))};
  globals.datapath = wide(test::sandbox_path("data"));
  globals.configpath = wide(test::sandbox_path("setup"));
  test::write_file(test::sandbox_path("logs/a.log"), "0123456789");
  start(R"({"metadata": [{"action": "postpone"}]})");
  testing::set_current_ticks(1'700'000'000 * kSecond + 5);
  LogsPayload payload(true);
  EXPECT_FALSE(payload.Submit());
  EXPECT_EQ(decode_raw(sent_metadata()), std::string(kIdentity) +
                                             "4: 0\n"
                                             "7: 102\n"
                                             "8: 20\n"
                                             "9: 3400000000\n"
                                             "11: \"job-7\"\n"
                                             "12: \"https://ci/7\"\n" +
                                             kOptions + "19: \"logs\\\\a.log\"\n");
}

// Nothing determines the hardware identifier before a payload needs it: the first metadata asks
// for it and carries its 32 bytes.
TEST_F(MetadataTest, TheFirstMetadataDeterminesTheHardwareIdentifier) {
  struct fixed_disk {
    fixed_disk() {
      kalvik::HardwareIdSources sources;
      sources.system_disk_number = [](std::uint32_t& number) {
        number = 0;
        return 0u;
      };
      sources.disk_serials = [](std::uint32_t) { return kalvik::DiskSerials{{"DISK-1", "", "", ""}}; };
      kalvik::testing::set_hardware_id_sources(sources);
    }
    ~fixed_disk() { kalvik::testing::restore_hardware_id_sources(); }
  } disk;
  Globals::Instance().hardwareId.clear();
  com::bexal::winqual::RwWinQualMetadata message;
  FillMetadata({nullptr, message}, {}, 199, 0);
  std::vector<std::uint8_t> id(32);
  ASSERT_EQ(kalvik::GetHardwareId(0, nullptr, id.data()), 0u);
  ASSERT_NE(id, std::vector<std::uint8_t>(32));
  EXPECT_EQ(message.hardware_id(), std::string(id.begin(), id.end()));
  EXPECT_EQ(Globals::Instance().hardwareId, id) << "kept for the run";
}

}  // namespace
}  // namespace qel::bugreport
