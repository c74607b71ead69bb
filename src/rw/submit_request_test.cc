/*
 * Pins down the wire behaviour of the generated messages on which the request builder and the
 * answer reader depend. Expected bytes are written out as hex or taken from protoc, and they cover
 * field order, presence of zero values, unknown fields and failed parses. The integrity block is
 * tested in both directions, by building a body and by checking intact and altered ones.
 * minimal_request is the common starting point where a small valid request is enough.
 */
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "RWSubmit.pb.h"
#include "proto/testing/test_oracle.h"
#include "rw/submit_request.h"

namespace qel::rw {
namespace {

using proto_test::bytes_from_hex;
using proto_test::hex_of;

// The request of the worked example: client 1, time 0, empty metadata, application type 0 and
// an identity without fields.
RwRequest minimal_request() {
  RwRequest request;
  // The call alone makes the empty sub-message present, so it is written as 12 00.
  request.mutable_identity();
  // Fields set to zero or to an empty string count as present as well, and take two bytes each on
  // the wire.
  request.set_unnamed_4(0);
  request.set_client_id(1);
  request.set_timestamp(0);
  request.set_payload_metadata("");
  request.set_app_type(0);
  return request;
}

// MessageLite is a base of the full Message too, so the first assertion alone would also hold for
// full messages; the two negated ones rule that out. The bare names show that the types belong to
// no protobuf package.
TEST(SubmitMessages, AreLiteMessagesWithBareTypeNames) {
  static_assert(std::is_base_of_v<google::protobuf::MessageLite, RwRequest>);
  static_assert(!std::is_base_of_v<google::protobuf::Message, RwRequest>);
  static_assert(!std::is_base_of_v<google::protobuf::Message, RwResponse>);
  EXPECT_EQ(RwRequest().GetTypeName(), "RwRequest");
  EXPECT_EQ(RwResponse().GetTypeName(), "RwResponse");
  EXPECT_EQ(RwMetadata().GetTypeName(), "RwMetadata");
  EXPECT_EQ(RwPlainDataResolution().GetTypeName(), "RwPlainDataResolution");
  EXPECT_EQ(Identity().GetTypeName(), "Identity");
}

// In order: empty identity, field 4, client id 1, timestamp, empty metadata and application type.
// A request with nothing set gives no bytes at all.
TEST(SubmitMessages, MinimalRequestGoldenBytes) {
  EXPECT_EQ(hex_of(minimal_request().SerializeAsString()), "12 00 20 00 28 01 30 00 3A 00 40 00");
  EXPECT_EQ(RwRequest().SerializeAsString(), "");
}

// The request without fields hashes zero bytes, so its digest is the SHA-1 of empty input and the
// body is the 24-byte block alone.
TEST(SubmitMessages, IntegrityBlockPrefixesTheHashedBytes) {
  struct {
    const char* name;
    RwRequest request;
    const char* body;
  } const cases[] = {
      {"worked example", minimal_request(),
       "0A 16 0A 14 DC FB AA FB 34 BE 80 4A 23 58 C4 29 4A 72 1A 25 4A 23 96 4D"
       " 12 00 20 00 28 01 30 00 3A 00 40 00"},
      {"no field set", RwRequest(), "0A 16 0A 14 DA 39 A3 EE 5E 6B 4B 0D 32 55 BF EF 95 60 18 90 AF D8 07 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and serializing writes the digest into the request.
    RwRequest request = c.request;
    const std::string body = serialize_with_integrity_block(request);
    EXPECT_EQ(hex_of(body), c.body);
    EXPECT_TRUE(integrity_block_matches(body));
    // A stale block from an earlier serialization is replaced, not hashed.
    EXPECT_EQ(serialize_with_integrity_block(request), body);
  }
}

TEST(SubmitMessages, IntegrityCheckRejectsAlteredBodies) {
  RwRequest request = minimal_request();
  const std::string body = serialize_with_integrity_block(request);
  std::string altered = body;
  // The last byte is the application type's value, inside the hashed part: 00 becomes 01 and the
  // stored digest no longer fits.
  altered.back() ^= 1;
  EXPECT_FALSE(integrity_block_matches(altered));
  // One byte short of a whole block; the next check drops the block altogether, so the body starts
  // with 12 instead of the head.
  EXPECT_FALSE(integrity_block_matches(body.substr(0, 23)));
  EXPECT_FALSE(integrity_block_matches(body.substr(24)));
}

// 4A and 52 are the tags of fields 9 and 10, each the field number times 8 plus 2 for a
// length-delimited value. 0x0A000102 is therefore written as 52 04 02 01 00 0A.
TEST(SubmitMessages, IdentityNumbersAreLittleEndianAndAbsentWhenZero) {
  struct {
    std::uint32_t edition;
    std::uint32_t version;
    const char* bytes;
  } const cases[] = {
      {0, 0, ""},
      {0x01020304, 0, "4A 04 04 03 02 01"},
      {0, 0xFFFFFFFF, "52 04 FF FF FF FF"},
      {7, 0x0A000102, "4A 04 07 00 00 00 52 04 02 01 00 0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Identity identity;
    set_edition(identity, c.edition);
    set_program_version(identity, c.version);
    EXPECT_EQ(hex_of(identity.SerializeAsString()), c.bytes);
  }
}

// Both sides describe the same request, once through the setters and once as text for protoc, and
// have to agree byte for byte.
TEST(SubmitMessages, FullRequestMatchesProtocEncoding) {
  RwRequest request;
  Identity& identity = *request.mutable_identity();
  identity.set_guid("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  identity.set_account_uid("acc-42");
  set_edition(identity, 0x01020304);
  set_program_version(identity, 0xFFFFFFFF);
  // The byte 5A is the letter Z, hence the 32 Zs in the text below.
  identity.set_hardware_id(std::string(32, '\x5A'));
  request.set_unnamed_4(0);
  request.set_client_id(-1);  // negative int32: sign-extended, 10 bytes
  request.set_timestamp(1765972800);
  // The explicit length is needed because the value contains zero bytes, at which a plain literal
  // would end.
  request.set_payload_metadata(std::string("\x0A\x00\x8A\x01\x00", 5));
  request.set_app_type(2);
  const std::string text = R"(
    identity {
      guid: "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"
      account_uid: "acc-42"
      edition: "\004\003\002\001"
      program_version: "\377\377\377\377"
      hardware_id: "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"
    }
    unnamed_4: 0 client_id: -1 timestamp: 1765972800
    payload_metadata: "\n\000\212\001\000" app_type: 2)";
  EXPECT_EQ(hex_of(request.SerializeAsString()),
            hex_of(proto_test::protoc_encode("RwRequest", "RWSubmit.proto", text)));
  // The 64 sign-extended bits are sent in groups of seven: nine bytes FF and a last 01 for the
  // remaining bit.
  EXPECT_NE(hex_of(request.SerializeAsString()).find("28 FF FF FF FF FF FF FF FF FF 01"), std::string::npos);
}

// The resolution holds only type 2. The fields not sent have to report themselves absent, because
// ReadMetadataAnswer picks its defaults by those checks.
TEST(SubmitMessages, ResponseWithOnlyAResolution) {
  RwResponse response;
  ASSERT_TRUE(response.ParseFromString(bytes_from_hex("12 02 08 02")));
  ASSERT_TRUE(response.has_resolution());
  EXPECT_FALSE(response.has_metadata());
  EXPECT_FALSE(response.has_data());
  const RwPlainDataResolution& resolution = response.resolution();
  ASSERT_TRUE(resolution.has_type());
  EXPECT_EQ(resolution.type(), RwPlainDataResolution::SEND);
  EXPECT_FALSE(resolution.has_data_id());
  EXPECT_FALSE(resolution.has_server_address());
  EXPECT_FALSE(resolution.has_unnamed_5());
}

// The resolution's length 1A is 26 bytes: 2 for the type, 5 for the data id, 6 for the server, 2
// for field 4 and 11 for field 5 with its value -1. The outer 1A 02 that follows is the response's
// own data field.
TEST(SubmitMessages, FullResponseParses) {
  RwResponse response;
  ASSERT_TRUE(response.ParseFromString(bytes_from_hex(
      "0A 02 0A 00 12 1A 08 01 12 03 AB CD EF 1A 04 C0 A8 00 01 20 05 28 FF FF FF FF FF FF FF FF FF 01 1A 02 68 69")));
  EXPECT_TRUE(response.has_metadata());
  const RwPlainDataResolution& resolution = response.resolution();
  EXPECT_EQ(resolution.type(), RwPlainDataResolution::POSTPONE);
  EXPECT_EQ(resolution.data_id(), "\xAB\xCD\xEF");
  EXPECT_EQ(resolution.server_address(), bytes_from_hex("C0 A8 00 01"));
  EXPECT_EQ(resolution.unnamed_4(), 5);
  EXPECT_EQ(resolution.unnamed_5(), -1);
  EXPECT_EQ(response.data(), "hi");
}

// Values 0 to 2 are stored; others leave has_type false, yet are written back unchanged. That
// absence is what keeps ReadMetadataAnswer's resolution at 0 for a type it does not know.
TEST(SubmitMessages, ResolutionOutsideTheEnumIsKeptAsUnknownField) {
  struct {
    const char* wire;
    bool stored;
  } const cases[] = {
      {"08 00", true},
      {"08 02", true},
      {"08 03", false},
      {"08 05", false},
      {"08 FF FF FF FF FF FF FF FF FF 01", false},  // -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    RwPlainDataResolution resolution;
    ASSERT_TRUE(resolution.ParseFromString(bytes_from_hex(c.wire)));
    EXPECT_EQ(resolution.has_type(), c.stored);
    EXPECT_EQ(hex_of(resolution.SerializeAsString()), c.wire);
  }
}

TEST(SubmitMessages, IdentityEnumFieldKeepsValuesOutsideItsRange) {
  for (int value = 0; value <= 8; ++value) {
    SCOPED_TRACE(value);
    // Values up to 8 fit into a single varint byte, so appending one char completes the field.
    const std::string field_5 = bytes_from_hex("28") + static_cast<char>(value);
    // Known fields on both sides of field 5 make a change of order visible: a rejected value moves
    // behind field 11.
    const std::string field_1 = bytes_from_hex("0A 01 67"), field_11 = bytes_from_hex("5A 01 68");
    Identity identity;
    ASSERT_TRUE(identity.ParseFromString(field_1 + field_5 + field_11));
    const bool valid = value <= 6;
    EXPECT_EQ(identity.has_unnamed_5(), valid);
    // An unknown value comes back after the known fields.
    const std::string expected = valid ? field_1 + field_5 + field_11 : field_1 + field_11 + field_5;
    EXPECT_EQ(hex_of(identity.SerializeAsString()), hex_of(expected));
  }
}

// The known fields move to the front in field order and the unknown ones follow. In the first row
// field 3 arrives last and stays last, while fields 5 and 7 swap places.
TEST(SubmitMessages, UnknownFieldsAreWrittenLastInArrivalOrder) {
  struct {
    const char* name;
    const char* wire;
    const char* written;
    // A plain function pointer lets each row parse its own message type; the lambdas convert to it
    // because they capture nothing.
    bool (*parse_and_write)(const std::string&, std::string*);
  } const cases[] = {
      {"request field 3", "1A 01 78 28 01 18 07", "28 01 1A 01 78 18 07",
       [](const std::string& in, std::string* out) {
         RwRequest m;
         return m.ParseFromString(in) && m.SerializeToString(out);
       }},
      {"resolution field 6", "30 09 08 02 12 01 AA", "08 02 12 01 AA 30 09",
       [](const std::string& in, std::string* out) {
         RwPlainDataResolution m;
         return m.ParseFromString(in) && m.SerializeToString(out);
       }},
      // A known field with the wrong wire type is skipped into the unknown fields.
      {"client id as bytes", "2A 01 41 40 02", "40 02 2A 01 41",
       [](const std::string& in, std::string* out) {
         RwRequest m;
         return m.ParseFromString(in) && !m.has_client_id() && m.SerializeToString(out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    ASSERT_TRUE(c.parse_and_write(bytes_from_hex(c.wire), &written));
    EXPECT_EQ(hex_of(written), c.written);
  }
}

// The message itself sets no length for the address, so the four-byte rule has to be enforced by
// ReadMetadataAnswer.
TEST(SubmitMessages, ServerAddressOfAnyLengthParses) {
  for (const char* wire : {"1A 03 01 02 03", "1A 05 01 02 03 04 05"}) {
    SCOPED_TRACE(wire);
    RwPlainDataResolution resolution;
    EXPECT_TRUE(resolution.ParseFromString(bytes_from_hex(wire)));
    // The two bytes taken off are the field's tag and length.
    EXPECT_EQ(resolution.server_address().size(), bytes_from_hex(wire).size() - 2);
  }
}

// Every row starts with 28 05, a valid client id of 5 that is still there after the failure. A
// false result therefore does not mean an empty message, and callers must discard what they parsed
// into. The damage differs: five bytes announced with two present, a varint whose last byte 80
// promises another, field number 0, and a tag 2F whose low three bits are 7.
TEST(SubmitMessages, MalformedInputFailsAndKeepsWhatWasRead) {
  struct {
    const char* name;
    const char* wire;
  } const cases[] = {
      {"length beyond the end", "28 05 3A 05 01 02"},
      {"truncated varint", "28 05 30 80"},
      {"field number 0", "28 05 00 01"},
      {"wire type 7", "28 05 2F 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RwRequest request;
    EXPECT_FALSE(request.ParseFromString(bytes_from_hex(c.wire)));
    EXPECT_EQ(request.client_id(), 5);
  }
}

// Reading an absent sub-message gives a shared default object, while mutable_resolution creates
// one owned by the response, so writing to it leaves the default alone. Code that must tell absent
// from empty has to ask has_resolution first.
TEST(SubmitMessages, AbsentSubMessageReadsAsTheUntouchedDefault) {
  RwResponse response;
  EXPECT_FALSE(response.has_resolution());
  EXPECT_EQ(&response.resolution(), &RwPlainDataResolution::default_instance());
  response.mutable_resolution()->set_type(RwPlainDataResolution::SEND);
  EXPECT_FALSE(RwPlainDataResolution::default_instance().has_type());
}

}  // namespace
}  // namespace qel::rw
