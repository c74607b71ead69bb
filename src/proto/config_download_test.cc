/*
 * Tests how the generated protobuf messages are registered, described and encoded. The first tests
 * look up the registered file by a name that depends on the module's load address, parse its
 * serialized descriptor and compare it with the one the library built. The others check reflection
 * and exact wire bytes, with fixed hex strings or with the output of protoc_encode as the
 * reference. The expected bytes are part of the contract: a changed field number or type shows up
 * here.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "VivideDerarived.pb.h"
#include "platform/libloaderapi.h"
#include "proto/gpb.h"
#include "proto/testing/test_oracle.h"

namespace com::bexal::vividederarived::proto {
namespace {

using qel::proto_test::bytes_from_hex;
using qel::proto_test::hex_of;

// The name from the handle of the module that holds the protocol library's code.
std::string expected_registration_name() {
  // With the from-address flag the second argument is an address inside the wanted module, not a
  // name, hence the cast of a function pointer. The other flag leaves the reference count alone,
  // so there is no handle to release.
  qel::platform::HMODULE module = nullptr;
  EXPECT_TRUE(qel::platform::GetModuleHandleExW(qel::platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    qel::platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                reinterpret_cast<const wchar_t*>(&qel::gpb::shutdown), &module));
  // Linked into this test program, that is the main executable.
  EXPECT_EQ(module, qel::platform::GetModuleHandleW(nullptr));
  // Eight hex digits and the terminating NUL.
  char hex[9];
  // Takes the low 32 bits, padded with zeros: a module at 0x555500001000 gives the suffix
  // 00001000.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(module) & 0xFFFFFFFF));
  return std::string("VivideDerarived.proto_") + hex;
}

TEST(ConfigDownload, RegisteredUnderThePerModuleName) {
  const std::string name = expected_registration_name();
  EXPECT_EQ(qel::gpb::configuration_download_registration_name(), name);
  const qel::gpb::registered_file* file = qel::gpb::find_registered_file(name);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name, name);
  // The exact byte count of the embedded descriptor; a change to the message definitions is likely
  // to change it.
  EXPECT_EQ(file->serialized_descriptor.size(), 613u);
  // Neither the plain file name nor a name short of its last digit may match, so the lookup has to
  // compare the full name.
  EXPECT_EQ(qel::gpb::find_registered_file("VivideDerarived.proto"), nullptr);
  EXPECT_EQ(qel::gpb::find_registered_file(name.substr(0, name.size() - 1)), nullptr);
}

TEST(ConfigDownload, DescriptorMatchesTheDefinitions) {
  const qel::gpb::registered_file* file =
      qel::gpb::find_registered_file(qel::gpb::configuration_download_registration_name());
  ASSERT_NE(file, nullptr);
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromArray(file->serialized_descriptor.data(), file->serialized_descriptor.size()));
  // The descriptor keeps the plain file name; the module suffix belongs to the registration name
  // alone.
  EXPECT_EQ(proto.name(), "VivideDerarived.proto");
  EXPECT_EQ(proto.package(), "com.bexal.vividederarived.proto");
  // protoc leaves the syntax field unset for proto2 files.
  EXPECT_FALSE(proto.has_syntax());
  EXPECT_EQ(proto.dependency_size(), 0);
  EXPECT_FALSE(proto.has_options());
  ASSERT_EQ(proto.message_type_size(), 4);
  // Messages are checked by index, so their order in the definition file matters as well as their
  // names.
  EXPECT_EQ(proto.message_type(0).name(), "DownloadConfigRequest");
  EXPECT_EQ(proto.message_type(1).name(), "DownloadConfigResponse");
  EXPECT_EQ(proto.message_type(1).nested_type(0).name(), "Config");
  EXPECT_EQ(proto.message_type(1).enum_type(0).name(), "Result");
  EXPECT_EQ(proto.message_type(2).name(), "DownloadContextRequest");
  EXPECT_EQ(proto.message_type(3).name(), "DownloadContextResponse");
  ASSERT_EQ(proto.enum_type_size(), 1);
  EXPECT_EQ(proto.enum_type(0).name(), "Status");

  // The library built its descriptor from the same bytes.
  const google::protobuf::FileDescriptor* built = file->descriptor();
  ASSERT_NE(built, nullptr);
  // Compares pointers: the registered file and the generated classes must share one descriptor
  // object, not two equal ones.
  EXPECT_EQ(built, DownloadConfigRequest::descriptor()->file());
  google::protobuf::FileDescriptorProto rebuilt;
  built->CopyTo(&rebuilt);
  // Turning the built descriptor back into bytes must give the embedded ones exactly, so nothing
  // was lost or reordered on the way.
  EXPECT_EQ(rebuilt.SerializeAsString(), std::string(file->serialized_descriptor));
}

TEST(ConfigDownload, FullMessagesWithReflection) {
  // Message, unlike MessageLite, offers descriptors and reflection, which the tests here use. The
  // check happens at compile time.
  static_assert(std::is_base_of_v<google::protobuf::Message, DownloadConfigRequest>);
  static_assert(std::is_base_of_v<google::protobuf::Message, DownloadContextResponse_Config>);
  // Nested messages have an underscore in the C++ class name but a dot in the full protobuf name.
  struct {
    const google::protobuf::Descriptor* descriptor;
    const char* full_name;
  } const cases[] = {
      {DownloadConfigRequest::descriptor(), "com.bexal.vividederarived.proto.DownloadConfigRequest"},
      {DownloadConfigResponse::descriptor(), "com.bexal.vividederarived.proto.DownloadConfigResponse"},
      {DownloadConfigResponse_Config::descriptor(), "com.bexal.vividederarived.proto.DownloadConfigResponse.Config"},
      {DownloadContextRequest::descriptor(), "com.bexal.vividederarived.proto.DownloadContextRequest"},
      {DownloadContextResponse::descriptor(), "com.bexal.vividederarived.proto.DownloadContextResponse"},
      {DownloadContextResponse_Config::descriptor(), "com.bexal.vividederarived.proto.DownloadContextResponse.Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    EXPECT_EQ(c.descriptor->full_name(), c.full_name);
    // Goes from the descriptor to the generated prototype and back; the same descriptor object
    // must come out, which ties the compiled class to its description.
    EXPECT_EQ(google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.descriptor)->GetDescriptor(),
              c.descriptor);
  }
  EXPECT_EQ(DownloadConfigResponse_Result_descriptor()->value_count(), 3);
  EXPECT_EQ(Status_descriptor()->value_count(), 1);
}

TEST(ConfigDownload, ResultOutsideTheEnumIsKeptAsUnknownVarint) {
  DownloadConfigResponse_Config config;
  // 0A 01 61 is field 1 with the one-byte text "a"; 10 03 is field 2 as a varint of 3, a number
  // the enum does not define.
  ASSERT_TRUE(config.ParseFromString(bytes_from_hex("0A 01 61 10 03")));
  EXPECT_EQ(config.config_id(), "a");
  // A proto2 enum field rejects undefined numbers, so the field counts as unset and the number
  // goes to the unknown fields.
  EXPECT_FALSE(config.has_result());
  const google::protobuf::UnknownFieldSet& unknown = config.GetReflection()->GetUnknownFields(config);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);
  ASSERT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
  EXPECT_EQ(unknown.field(0).varint(), 3u);
  // Unknown fields are written out again, so a message passed on keeps a result that this build
  // does not know.
  EXPECT_EQ(hex_of(config.SerializeAsString()), "0A 01 61 10 03");
}

TEST(ConfigDownload, RepeatedConfigIdsKeepTheirOrder) {
  // Four entries of field 1: "c", "a", an empty one (0A 00) and "b". They are unsorted on purpose
  // of the check below, and the empty one must survive as an element.
  const std::string wire = bytes_from_hex("0A 01 63 0A 01 61 0A 00 0A 01 62");
  DownloadConfigRequest request;
  ASSERT_TRUE(request.ParseFromString(wire));
  ASSERT_EQ(request.config_id_size(), 4);
  EXPECT_EQ(request.config_id(0), "c");
  EXPECT_EQ(request.config_id(2), "");
  EXPECT_EQ(request.SerializeAsString(), wire);
}

TEST(ConfigDownload, TtlIsAPlainVarint) {
  DownloadContextResponse_Config config;
  config.set_ttl(-1);
  // 18 is the tag of field 3 as a varint. A plain varint extends -1 to 64 bits, which takes ten
  // bytes; zigzag coding would give a single 01.
  EXPECT_EQ(hex_of(config.SerializeAsString()), "18 FF FF FF FF FF FF FF FF FF 01");
  config.set_ttl(300);
  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give AC, the rest gives 02.
  EXPECT_EQ(hex_of(config.SerializeAsString()), "18 AC 02");
}

TEST(ConfigDownload, ResponseMatchesProtocEncoding) {
  DownloadConfigResponse response;
  auto* first = response.add_config();
  first->set_config_id("network");
  first->set_result(DownloadConfigResponse::NOT_MODIFIED);
  auto* second = response.add_config();
  second->set_config_id("updates");
  second->set_result(DownloadConfigResponse::OK);
  // The explicit length keeps the leading zero byte; without it the text would end there and be
  // empty.
  second->set_content(std::string("\x00\x01", 2));
  // The same message in protobuf text format. The raw string leaves the octal escapes for the text
  // parser to turn into the bytes 00 and 01.
  const std::string text = R"(config { config_id: "network" result: NOT_MODIFIED }
                              config { config_id: "updates" result: OK content: "\000\001" })";
  // Compared as hex, so that a mismatch prints readable bytes.
  EXPECT_EQ(hex_of(response.SerializeAsString()),
            hex_of(qel::proto_test::protoc_encode("com.bexal.vividederarived.proto.DownloadConfigResponse",
                                                  "VivideDerarived.proto", text)));
}

}  // namespace
}  // namespace com::bexal::vividederarived::proto
