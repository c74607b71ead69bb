/*
 * Checks the request body against protoc, sha1sum and bytes written out by hand, so the expected
 * values do not come from the code under test. The answers are mostly hand-made wire bytes, run
 * through ReadMetadataAnswer and compared field by field. The upload and status tests fill their
 * inputs directly and need no parsed answer.
 */
#include "rw/submit_messages.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "expect_error.h"
#include "proto/testing/test_oracle.h"
#include "rw/submit_request.h"
#include "rw/testing/samples.h"
#include "sandbox.h"

namespace qel::rw {
namespace {

using proto_test::bytes_from_hex;
using proto_test::hex_of;

using testing::full_identity;
using testing::span_of;

TEST(MetadataRequestBody, DecodedByProtocWithEveryField) {
  // The literal is split because a hexadecimal escape takes in every hex digit that follows: in
  // one piece, the letters of "abc" would be read as part of \x03.
  const std::string metadata =
      "\x0A\x03"
      "abc";
  const std::string body = MetadataRequestBody(22, full_identity(), 1765987200, span_of(metadata));
  const std::string text = proto_test::protoc_decode("RwRequest", "RWSubmit.proto", body);
  // The decoded text shows bytes as octal escapes or short ones such as \t: program version
  // 0x0A0309C9 is sent as C9 09 03 0A and appears as \311\t\003\n.
  for (const char* expected : {"guid: \"{5E0A}\"", "account_uid: \"uid-1\"", "edition: \"\\004\\003\\002\\001\"",
                               "program_version: \"\\311\\t\\003\\n\"", "unnamed_4: 0", "client_id: 22",
                               "timestamp: 1765987200", "payload_metadata: \"\\n\\003abc\"", "app_type: 2"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
  }
  EXPECT_EQ(text.find("user-1"), std::string::npos);  // the account user id is not sent
  // Octal 253 is the byte AB that fills the sample's hardware id.
  EXPECT_NE(text.find("hardware_id: \"\\253\\253"), std::string::npos);
}

TEST(MetadataRequestBody, IntegrityBlockIsTheSha1OfTheRest) {
  const std::string body = MetadataRequestBody(1, full_identity(), 7, {});
  // Stops the test here if the body is too short for the substr calls below to mean anything.
  ASSERT_GT(body.size(), integrity_block_size);
  const std::string rest = test::write_file(test::sandbox_path("rest.bin"), body.substr(integrity_block_size));
  const std::string digest = test::run_command("sha1sum '" + rest + "' | cut -c1-40");
  std::string expected_hex;
  // The digest is bytes 4 to 23, behind the four bytes of the head. The unsigned type matters: a
  // negative char would be printed as ffffffda, and the three-byte buffer would keep only "ff".
  for (unsigned char b : body.substr(4, 20)) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    expected_hex += two;
  }
  EXPECT_EQ(digest.substr(0, 40), expected_hex);
  // The two lengths nest: 16 is 22 bytes for the sub-message, 14 is the 20 bytes of the digest
  // inside it.
  EXPECT_EQ(hex_of(body.substr(0, 4)), "0A 16 0A 14");

  // Any other field changes the digest.
  ClientIdentity other = full_identity();
  // The sample identity has appType 2, so this is a real change.
  other.appType = 1;
  EXPECT_NE(MetadataRequestBody(1, other, 7, {}).substr(4, 20), body.substr(4, 20));
}

// Only guid and program version remain in the identity: 3 bytes for "g" and 6 for the version make
// the length 09. The zero fields 4 and 8 are still written, as 20 00 and 40 00, because the
// request sets them whatever their value.
TEST(MetadataRequestBody, ZeroesAndEmptiesLeaveIdentityFieldsOut) {
  ClientIdentity identity;
  identity.guid = "g";
  identity.programVersion = 0xFFFFFFFF;  // an unknown version is sent as it is
  const std::string body = MetadataRequestBody(22, identity, 1, span_of("M"));
  // Written out by hand: identity {guid "g", program_version FF FF FF FF}, then fields 4 to 8.
  EXPECT_EQ(hex_of(body.substr(integrity_block_size)),
            "12 09 0A 01 67 52 04 FF FF FF FF 20 00 28 16 30 01 3A 01 4D 40 00");
}

// One answer and the response expected from it. `second` is -1 where a resolution came without
// field 5, and 0 where no resolution was accepted at all.
struct AnswerCase {
  const char* name;
  std::string answer;
  std::uint8_t resolution;
  const char* data_id;
  std::array<std::uint8_t, 4> server;
  std::int64_t first;
  std::int64_t second;
};

TEST(ReadMetadataAnswer, Table) {
  const std::string send = proto_test::protoc_encode(
      "RwResponse", "RWSubmit.proto",
      "resolution { type: SEND data_id: \"\\n\\377\" server_address: \"\\300\\000\\002\\001\" unnamed_4: 9 }"
      " data: \"xyz\"");
  // The type byte after 08 is one below the expected resolution: 00 gives 1, 01 gives 2 and 02
  // gives 3. The HTML text fails to parse at its first byte, since '<' is 3C, an end-group tag
  // with no group open.
  const AnswerCase cases[] = {
      {"send", send, 3, "0aff", {192, 0, 2, 1}, 9, -1},
      {"not wanted", bytes_from_hex("12 02 08 00"), 1, "", {}, 0, -1},
      {"postpone with numbers", bytes_from_hex("12 06 08 01 20 05 28 06"), 2, "", {}, 5, 6},
      {"enum value outside the set", bytes_from_hex("12 02 08 05"), 0, "", {}, 0, -1},
      {"empty data id", bytes_from_hex("12 04 08 02 12 00"), 3, "", {}, 0, -1},
      {"no resolution", bytes_from_hex("1A 01 41"), 0, "", {}, 0, 0},
      {"empty answer", "", 0, "", {}, 0, 0},
      // A damaged answer carries no decision, even when a resolution was decoded before the damage.
      {"damaged after a resolution", bytes_from_hex("12 02 08 02 FF FF FF"), 0, "", {}, 0, 0},
      {"garbage", "<html>502</html>", 0, "", {}, 0, 0},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    submit::Response response;
    // Leftover values from an earlier use show that the reset happens even when the answer gives
    // nothing.
    response.resolution = 7;
    response.dataId = "stale";
    ReadMetadataAnswer(span_of(c.answer), response);
    EXPECT_EQ(response.resolution, c.resolution);
    EXPECT_EQ(response.dataId, c.data_id);
    EXPECT_EQ(response.serverAddress, c.server);
    EXPECT_EQ(response.firstNumber, c.first);
    EXPECT_EQ(response.secondNumber, c.second);
  }
  // The table has no column for the data, so the full answer is read once more for it.
  submit::Response response;
  ReadMetadataAnswer(span_of(send), response);
  EXPECT_EQ(std::string(response.data.begin(), response.data.end()), "xyz");
}

TEST(ReadMetadataAnswer, ServerFieldOfSixteenBytesThrows) {
  // The resolution's length 14 is 20 bytes: two for the type, two for the server field's tag and
  // length, and sixteen for its content.
  const std::string answer = bytes_from_hex("12 14 08 02 1A 10") + std::string(16, '\x01');
  submit::Response response;
  try {
    ReadMetadataAnswer(span_of(answer), response);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Server field length mismatch. Expecting 4 byte IPv4 address.");
  }
  EXPECT_EQ(response.resolution, 3);  // reset and partly filled
}

TEST(Upload, PathAndServerFromTheAnswer) {
  submit::Response response;
  response.resolution = 3;
  response.dataId = "0aff";
  response.serverAddress = {192, 0, 2, 1};
  EXPECT_EQ(UploadPath(response), "V1/PD/0aff");
  EXPECT_EQ(UploadServerAddress(response), L"192.0.2.1");
}

// serverAddress keeps its default of four zeros, which counts as no server named even though the
// resolution asks for the body.
TEST(Upload, SendWithoutAServerFails) {
  submit::Response response;
  response.resolution = 3;
  response.dataId = "0aff";
  const exceptions::error e = test::error_of([&] { UploadServerAddress(response); });
  EXPECT_NE(std::string(e.what()).find("named no server"), std::string::npos) << e.what();
}

TEST(CheckStatus, OnlyTwoHundredPasses) {
  CheckStatus(200, "OK");
  const exceptions::error e = test::error_of([] { CheckStatus(404, "Not Found"); });
  EXPECT_EQ(e.code(), 404);
  EXPECT_STREQ(e.what(), "Request failed with status code: 404, reason 'Not Found'");
  // Covers both neighbours of 200 and other success codes: 204 and 206 are refused like the rest,
  // and the status comes back as the error's code.
  for (std::uint32_t status : {0u, 100u, 199u, 201u, 204u, 206u, 299u, 300u, 500u}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(test::error_of([&] { CheckStatus(status, ""); }).code(), static_cast<std::int32_t>(status));
  }
}

}  // namespace
}  // namespace qel::rw
