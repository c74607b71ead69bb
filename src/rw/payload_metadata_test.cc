/*
 * Pins down the bytes of the metadata and queue messages, and the two text conversions that supply
 * metadata values. Some tests compare with hex written by hand, others exchange messages with
 * protoc, which acts as an independent encoder and decoder. Both messages track whether a field
 * was set, so a field set to zero or empty is written while an unset one leaves no bytes; many
 * expected values depend on that difference. The description and queue tests also go through files
 * in the sandbox.
 */
#include "rw/payload_metadata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "Queue.pb.h"
#include "WinQual.pb.h"
#include "proto/testing/test_oracle.h"
#include "sandbox.h"

namespace qel::rw {
namespace {

using com::bexal::rw::plugins::submit::QueuedSubmit;
using com::bexal::winqual::PayloadType;
using com::bexal::winqual::RwWinQualMetadata;
using proto_test::bytes_from_hex;
using proto_test::hex_of;

// What the application sends for a log collection: fields 1 and 17 always (here empty), no
// field 5, settings fields present.
RwWinQualMetadata log_collection_metadata() {
  RwWinQualMetadata metadata;
  // Setting the empty value makes the field present, which costs the two bytes 0A 00; without this
  // call they would be missing.
  metadata.set_guid("");
  metadata.set_version("24.1.0.512");
  metadata.set_os_version("10.0.19045 0");
  metadata.set_community(true);
  metadata.set_payload_type(com::bexal::winqual::LOG_COLLECTION);
  metadata.set_total_size(1048576);
  metadata.set_timestamp(1765972800);
  metadata.set_build_job_name("");
  metadata.set_build_job_url("");
  metadata.set_fraction(1);
  metadata.set_product(-1);
  metadata.set_hardware_id("");
  metadata.set_force(false);
  // A repeated field keeps the order of the add calls, so swapping these two changes the expected
  // bytes.
  metadata.add_file_names("log\\BugReport.log");
  metadata.add_file_names("setup.ini");
  return metadata;
}

TEST(PayloadMetadata, LiteMessagesWithPackageTypeNames) {
  EXPECT_EQ(RwWinQualMetadata().GetTypeName(), "com.bexal.winqual.RwWinQualMetadata");
  EXPECT_EQ(QueuedSubmit().GetTypeName(), "com.bexal.rw.plugins.submit.QueuedSubmit");
}

TEST(PayloadMetadata, LogCollectionGoldenBytes) {
  const std::string wire = log_collection_metadata().SerializeAsString();
  // Each entry starts with a tag, the field number times 8 plus the wire type: field 1 with a
  // length gives 0A, and field 17 gives 138, which needs two bytes, 8A 01. Zigzag doubles 1048576
  // to 2097152, or 2 to the power 21, which needs a fourth group of seven bits: 80 80 80 01.
  EXPECT_EQ(hex_of(wire),
            "0A 00"                                                         // 1 guid, present and empty
            " 12 0A 32 34 2E 31 2E 30 2E 35 31 32"                          // 2 "24.1.0.512"
            " 1A 0C 31 30 2E 30 2E 31 39 30 34 35 20 30"                    // 3 "10.0.19045 0"
            " 20 01"                                                        // 4 true
            " 38 64"                                                        // 7 LOG_COLLECTION
            " 40 80 80 80 01"                                               // 8 zigzag 1048576
            " 48 80 ED 94 94 0D"                                            // 9 zigzag 1765972800
            " 5A 00 62 00"                                                  // 11, 12 empty
            " 68 02 70 01"                                                  // 13 zigzag 1, 14 zigzag -1
            " 8A 01 00"                                                     // 17 present and empty
            " 90 01 00"                                                     // 18 false, written because set
            " 9A 01 11 6C 6F 67 5C 42 75 67 52 65 70 6F 72 74 2E 6C 6F 67"  // 19 in order
            " 9A 01 09 73 65 74 75 70 2E 69 6E 69");
}

// Every field set, its bytes written out by hand: the protoc oracle below compiles the very
// .proto under test, so it cannot see a wrong field number or type there.
TEST(PayloadMetadata, EveryFieldGoldenBytes) {
  // Each field gets a distinct or telling value: negative numbers tell zigzag fields from plain
  // ones, and the zero timestamp has to appear because it is set.
  RwWinQualMetadata metadata;
  metadata.set_guid("G");
  metadata.set_version("v");
  metadata.set_os_version("o");
  metadata.set_community(true);
  metadata.set_dump_description("d");
  metadata.set_payload_type(com::bexal::winqual::KERNEL_FULL);
  metadata.set_total_size(-3);
  metadata.set_timestamp(0);
  metadata.set_build_job_name("b");
  metadata.set_build_job_url("u");
  metadata.set_fraction(-100);
  metadata.set_product(1234567);
  metadata.set_unnamed_15(true);
  metadata.set_unnamed_16("x");
  metadata.set_hardware_id("H");
  metadata.set_force(true);
  metadata.add_file_names("f");
  // Zigzag maps n to 2n, and a negative n to -2n - 1: -3 becomes 5, and -100 becomes 199, split
  // into C7 01. As a plain int32, -100 would take ten bytes.
  EXPECT_EQ(hex_of(metadata.SerializeAsString()),
            "0A 01 47"         // 1 bytes "G"
            " 12 01 76"        // 2 string "v"
            " 1A 01 6F"        // 3 string "o"
            " 20 01"           // 4 bool true
            " 2A 01 64"        // 5 string "d"
            " 38 04"           // 7 enum KERNEL_FULL
            " 40 05"           // 8 sint64 zigzag -3
            " 48 00"           // 9 sint64 0
            " 5A 01 62"        // 11 string "b"
            " 62 01 75"        // 12 string "u"
            " 68 C7 01"        // 13 sint32 zigzag -100 = 199
            " 70 8E DA 96 01"  // 14 sint32 zigzag 1234567 = 2469134
            " 78 01"           // 15 bool true
            " 82 01 01 78"     // 16 string "x"
            " 8A 01 01 48"     // 17 bytes "H"
            " 90 01 01"        // 18 bool true
            " 9A 01 01 66");   // 19 repeated string "f"
}

TEST(PayloadMetadata, DumpMetadataMatchesProtocEncoding) {
  RwWinQualMetadata metadata;
  metadata.set_guid("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  metadata.set_version("24.1.0.512");
  metadata.set_os_version("10.0.19045 0");
  metadata.set_community(false);
  metadata.set_dump_description("");
  metadata.set_payload_type(com::bexal::winqual::KERNEL_FULL);
  metadata.set_total_size(-3);
  metadata.set_timestamp(0);
  metadata.set_fraction(-100);
  metadata.set_product(1234567);
  metadata.set_hardware_id(std::string(32, 'H'));
  metadata.set_force(true);
  metadata.add_file_names("Minidump\\crash 1.dmp");
  // The text has to mirror the setters above. In this raw string the doubled backslash reaches
  // protoc as it stands, and the text format reads it as one, the same single backslash that the
  // C++ literal above gives.
  const std::string text = R"(
    guid: "{6F9619FF-8B86-D011-B42D-00C04FC964FF}" version: "24.1.0.512" os_version: "10.0.19045 0"
    community: false dump_description: "" payload_type: KERNEL_FULL total_size: -3 timestamp: 0
    fraction: -100 product: 1234567
    hardware_id: "HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHH"
    force: true file_names: "Minidump\\crash 1.dmp")";
  EXPECT_EQ(hex_of(metadata.SerializeAsString()),
            hex_of(proto_test::protoc_encode("com.bexal.winqual.RwWinQualMetadata", "WinQual.proto", text)));
}

TEST(PayloadMetadata, UnsetFieldsAreNotWritten) {
  RwWinQualMetadata metadata;
  metadata.set_unnamed_16("x");
  // Field 16 with a length has the tag 130, written 82 01; then come the length 1 and the letter.
  EXPECT_EQ(hex_of(metadata.SerializeAsString()), "82 01 01 78");
  // Clearing removes the presence as well as the value, so not even a tag remains.
  metadata.clear_unnamed_16();
  EXPECT_EQ(metadata.SerializeAsString(), "");
}

TEST(PayloadMetadata, PayloadTypeValuesInsideAndOutsideTheEnumeration) {
  // Has to list the numbers of the enumeration exactly; a value added there must be added here.
  const std::set<int> named = {0, 1, 2, 3, 4, 6, 7, 8, 99, 100, 101, 102, 199, 200, 201, 202, 203, 299};
  // Covers the gaps between the named values, such as 5 and 9 to 98, and steps past both ends.
  for (int value = -2; value <= 301; ++value) {
    SCOPED_TRACE(value);
    const bool valid = named.count(value) > 0;
    EXPECT_EQ(com::bexal::winqual::PayloadType_IsValid(value), valid);
    // Field 7 between fields 2 and 14, so an unknown value visibly moves to the end.
    RwWinQualMetadata written;
    written.set_version("v");
    written.set_product(3);
    // The bytes are 12 01 76 for the version and 70 06 for the product, so the cut after three
    // bytes below falls exactly between the two fields.
    const std::string known = written.SerializeAsString();
    std::string varint;
    // Encodes the value by hand, seven bits at a time with the lowest first: 300 gives AC 02. A
    // negative value is widened to 64 bits with its sign, so -1 takes ten bytes, as protobuf
    // writes negative enum values.
    for (auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));; v >>= 7) {
      if (v < 0x80) {
        varint += static_cast<char>(v);
        break;
      }
      varint += static_cast<char>((v & 0x7F) | 0x80);
    }
    // 38 is the tag of field 7 as a varint: 7 times 8 plus 0.
    const std::string field_7 = "\x38" + varint;
    RwWinQualMetadata parsed;
    // Parsing succeeds for an unnamed value too; has_payload_type is what tells the two cases
    // apart.
    ASSERT_TRUE(parsed.ParseFromString(known.substr(0, 3) + field_7 + known.substr(3)));
    EXPECT_EQ(parsed.has_payload_type(), valid);
    // An unnamed value is kept among the unknown fields, which are written after the known ones: 5
    // gives 12 01 76 70 06 38 05.
    const std::string expected = valid ? known.substr(0, 3) + field_7 + known.substr(3) : known + field_7;
    EXPECT_EQ(hex_of(parsed.SerializeAsString()), hex_of(expected));
  }
}

TEST(PayloadMetadata, DumpDescriptionIsCutBetweenCharacters) {
  // The lengths place the last character around the limit of 299 bytes. After 297 letters the
  // four-byte character fills bytes 297 to 300; the cut starts at 299, steps back over
  // continuation bytes to the lead byte at 297, and keeps 297 bytes. A two-byte character after
  // 297 letters ends exactly at the limit and stays.
  const std::wstring a297(297, L'a'), a298(298, L'a'), a299(299, L'a');
  struct {
    const char* name;
    std::wstring text;
    std::size_t bytes;
  } const cases[] = {
      {"empty", L"", 0},
      {"299 ASCII bytes kept", a299, 299},
      {"300 ASCII bytes cut", a299 + L"b", 299},
      {"two-byte character that fits", a297 + L"\u00e9", 299},
      {"two-byte character across the limit", a298 + L"\u00e9", 298},
      {"three-byte character across the limit", a297 + L"\u20ac", 297},
      {"four-byte character across the limit", a297 + L"\U0001F600", 297},
      {"stops at the first NUL", std::wstring(L"ab\0cd", 5), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string utf8 = dump_description_utf8(c.text);
    EXPECT_EQ(utf8.size(), c.bytes);
    // A prefix of the whole conversion, and valid UTF-8 by python's strict decoder.
    const std::string path = test::write_file(test::sandbox_path("description"), utf8);
    // Starts at a failing value, so a command that sets no status does not pass for success.
    int status = -1;
    // Python exits with a nonzero status when the strict decoder raises an error, as it would for
    // a character cut in half.
    test::run_command("python3 -c 'import sys; open(sys.argv[1], \"rb\").read().decode(\"utf-8\")' '" + path + "'",
                      &status);
    EXPECT_EQ(status, 0);
  }
}

TEST(PayloadMetadata, OsVersionText) {
  struct {
    unsigned long major, minor, build;
    unsigned short service_pack;
    const char* text;
  } const cases[] = {
      {10, 0, 19045, 0, "10.0.19045 0"},
      {6, 1, 7601, 1, "6.1.7601 1"},
      {10, 0, 22631, 65535, "10.0.22631 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::RTL_OSVERSIONINFOEXW version{};
    version.dwMajorVersion = c.major;
    version.dwMinorVersion = c.minor;
    version.dwBuildNumber = c.build;
    version.wServicePackMajor = c.service_pack;
    EXPECT_EQ(os_version_text(version), c.text);
  }
  // The running system's numbers are not known here, so only the form is checked. The final %c
  // would match any character after the fourth number and raise the count to 5, so 4 means four
  // numbers with nothing behind them.
  unsigned major, minor, build, service_pack;
  char extra;
  EXPECT_EQ(std::sscanf(os_version_text().c_str(), "%u.%u.%u %u%c", &major, &minor, &build, &service_pack, &extra), 4)
      << os_version_text();
}

TEST(QueuedSubmit, ParsesAFileEncodedByProtoc) {
  // The raw string hands the octal escapes to protoc unchanged: \303\251 are the two UTF-8 bytes
  // of one accented letter.
  const std::string file = test::write_file(
      test::sandbox_path("queue/42.submit"),
      proto_test::protoc_encode("com.bexal.rw.plugins.submit.QueuedSubmit", "Queue.proto",
                                R"(client_id: 25 file_path: "/var/lib/qel/quarantine/\303\251t\303\251.bin"
                                   payload_metadata: "\n\000\022\003x\r\n" retry_until: 1765994400)"));
  QueuedSubmit submit;
  ASSERT_TRUE(submit.ParseFromString(test::read_file(file)));
  EXPECT_EQ(submit.client_id(), 25);
  EXPECT_EQ(submit.file_path(), "/var/lib/qel/quarantine/\xC3\xA9t\xC3\xA9.bin");
  // The length 7 is given explicitly because the second byte is a NUL, where a plain C string
  // would end.
  EXPECT_EQ(submit.payload_metadata(), std::string("\n\0\x12\x03x\r\n", 7));  // raw, no newline translation
  EXPECT_EQ(submit.retry_until(), 1765994400);
}

TEST(QueuedSubmit, OurSerializationDecodesWithProtoc) {
  QueuedSubmit submit;
  submit.set_client_id(-7);
  submit.set_file_path("C:\\queue\\a b.exe");
  // Neither byte is ordinary text: a NUL and FF, which never occurs in UTF-8, show that the field
  // carries arbitrary bytes.
  submit.set_payload_metadata(std::string("\x00\xFF", 2));
  submit.set_retry_until(-1);
  // Backslashes are escaped twice here, once by protoc's text form and once by the C++ literal, so
  // four stand for one in the path.
  EXPECT_EQ(
      proto_test::protoc_decode("com.bexal.rw.plugins.submit.QueuedSubmit", "Queue.proto", submit.SerializeAsString()),
      "client_id: -7\n"
      "file_path: \"C:\\\\queue\\\\a b.exe\"\n"
      "payload_metadata: \"\\000\\377\"\n"
      "retry_until: -1\n");
}

TEST(QueuedSubmit, EmptyFileIsAMessageWithoutFields) {
  QueuedSubmit submit;
  // No field is required, so zero bytes parse successfully; a reader has to use the has_ methods
  // to notice an empty file, since the getters return plain defaults.
  ASSERT_TRUE(submit.ParseFromString(""));
  EXPECT_FALSE(submit.has_client_id() || submit.has_file_path() || submit.has_payload_metadata() ||
               submit.has_retry_until());
  EXPECT_EQ(submit.retry_until(), 0);
  EXPECT_EQ(submit.file_path(), "");
}

TEST(QueuedSubmit, TruncatedFileFailsToParse) {
  QueuedSubmit submit;
  // 08 19 is a complete field 1 with the value 25; 12 10 then announces 16 bytes for field 2, but
  // only four follow.
  EXPECT_FALSE(submit.ParseFromString(bytes_from_hex("08 19 12 10 2F 76 61 72")));
}

}  // namespace
}  // namespace qel::rw
