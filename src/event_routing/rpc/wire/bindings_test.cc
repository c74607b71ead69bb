/*
 * Checks the conversions between endpoint names, string bindings, UUIDs and binding handles. The
 * plain tests work on texts alone, one of them against lines that Python's uuid module produced;
 * the RpcCallBinding tests use the bridge fixture for real binding handles. Where the last error
 * is checked it is set to 0 first, so that what is found afterwards comes from the call under
 * test.
 */
#include "event_routing/rpc/wire/bindings.h"

#include <gtest/gtest.h>

#include <string>

#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/testing/oracle.h"
#include "platform/errhandlingapi.h"
#include "root/text.h"

namespace qel::event_routing::rpc {
namespace {

using testing::guid_of;

// Lets the parser be tried with capital digits, while the texts the layer produces are expected in
// lower case.
std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// A GUID is 4 + 2 + 2 + 8 bytes without padding, so comparing the memory compares the fields.
bool same(const platform::GUID& a, const platform::GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Python's uuid module gives each text and its fields; the layer must agree both ways.
TEST(RpcBindings, ComposeAndParseAgreeWithPythonsUuid) {
  for (const auto& fields : testing::oracle_lines("uuids")) {
    SCOPED_TRACE(fields[0]);
    // The text, then Data1, Data2, Data3 and Data4 in hexadecimal.
    ASSERT_EQ(fields.size(), 5u);
    platform::GUID uuid{};
    uuid.Data1 = static_cast<std::uint32_t>(std::stoul(fields[1], nullptr, 16));
    uuid.Data2 = static_cast<std::uint16_t>(std::stoul(fields[2], nullptr, 16));
    uuid.Data3 = static_cast<std::uint16_t>(std::stoul(fields[3], nullptr, 16));
    const std::string data4 = testing::from_hex(fields[4]);
    // Data4 is a byte array and is copied in text order, unlike the three numbers before it. The
    // field must decode to at least 8 bytes.
    std::memcpy(uuid.Data4, data4.data(), 8);

    const std::wstring text = root::to_wide(fields[0]);
    EXPECT_EQ(impl::UuidToText(uuid), text);
    EXPECT_EQ(impl::ComposeStringBinding(uuid, L"ep"), text + L"@ncalrpc:[ep]");
    // Only the UUID is put in capitals: the prefix is matched exactly, and in capitals it would
    // turn the whole text into a plain name.
    const endpoint_descr parsed = impl::ParseConnectionName(L"binding_str=" + upper(text) + L"@ncalrpc:[ep]");
    EXPECT_EQ(parsed.name, L"ep");
    EXPECT_EQ(parsed.naming, plain);
    EXPECT_TRUE(same(parsed.object_uuid, uuid));
  }
}

TEST(RpcBindings, ConnectionNames) {
  const platform::GUID object = guid_of(L"a9332c12-60a0-4032-8fdf-afec4b4b8002");
  struct name_case {
    const wchar_t* text;
    const wchar_t* name;
    platform::GUID uuid;
    platform::DWORD last_error;  // 0: left alone
  };
  // 1700 is expected where the runtime cannot parse the binding. A bad UUID and a missing endpoint
  // are found only after a successful parse, so they give the empty name with the last error still
  // 0.
  const name_case cases[] = {
      {L"plain_endpoint", L"plain_endpoint", {}, 0},
      {L"", L"", {}, 0},
      {L"BINDING_STR=ncalrpc:[ep]", L"BINDING_STR=ncalrpc:[ep]", {}, 0},  // the prefix in other case
      {L"Binding_str=ncalrpc:[ep]", L"Binding_str=ncalrpc:[ep]", {}, 0},
      {L"binding_str=ncalrpc:[ep]", L"ep", {}, 0},
      {L"binding_str=a9332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[ep:7]", L"ep:7", object, 0},
      {L"binding_str=a9332c12-60a0-4032-8fdf@ncalrpc:[ep]", L"", {}, 0},  // refused by the UUID check
      {L"binding_str=zz332c12-60a0-4032-8fdf-afec4b4b8002@ncalrpc:[ep]", L"", {}, 0},
      {L"binding_str=not a binding", L"", {}, 1700},
      {L"binding_str=ncalrpc:", L"", {}, 0},  // no endpoint
      {L"binding_str=", L"", {}, 1700},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.text));
    // The last error outlives a case, so without this a 1700 would show up in the next one.
    platform::SetLastError(0);
    const endpoint_descr descr = impl::ParseConnectionName(c.text);
    EXPECT_EQ(descr.name, c.name);
    EXPECT_EQ(descr.naming, plain);
    EXPECT_TRUE(same(descr.object_uuid, c.uuid));
    EXPECT_EQ(platform::GetLastError(), c.last_error);
  }
}

TEST(RpcBindings, FullDescriptorsForASession) {
  const platform::GUID object = guid_of(L"74103B90-29AF-413F-B203-A3EB4F7E95B8");
  const std::wstring with_object = L"74103b90-29af-413f-b203-a3eb4f7e95b8@ncalrpc:[ep:12]";

  // Per-session naming appends the session, so "ep" in session 12 becomes "ep:12" in every text.
  // The UUID was given in capitals and comes back in lower case.
  const full_endpoint_descr per_session = FullDescrForSession({L"ep", naming::per_session, object}, 12);
  EXPECT_EQ(per_session.naming, 1);
  EXPECT_EQ(per_session.endpoint_name, L"ep:12");
  EXPECT_EQ(per_session.binding, with_object);
  EXPECT_EQ(per_session.id, with_object);
  EXPECT_EQ(per_session.connection_name, L"binding_str=" + with_object);
  EXPECT_EQ(per_session.binding_without_object, L"ncalrpc:[ep:12]");
  EXPECT_TRUE(same(per_session.object_uuid, object));

  // Plain naming ignores the session, and without an object the connection name is the bare
  // endpoint name, with no "binding_str=" before it.
  const full_endpoint_descr nil = FullDescrForSession({L"ep", naming::plain, {}}, 12);
  EXPECT_EQ(nil.endpoint_name, L"ep");
  EXPECT_EQ(nil.binding, L"ncalrpc:[ep]");
  EXPECT_EQ(nil.connection_name, L"ep");

  // 7 is no known naming, which gives an empty name.
  EXPECT_EQ(EndpointNameForSession({L"ep", 7, {}}, 12), L"");

  // A peer's connection name always reads with session 0 and plain naming.
  const full_endpoint_descr peer = impl::FullDescrFromConnectionName(per_session.connection_name);
  // The session is already part of the name, so no second suffix is added.
  EXPECT_EQ(peer.endpoint_name, L"ep:12");
  EXPECT_EQ(peer.id, with_object);
  EXPECT_EQ(peer.connection_name, per_session.connection_name);
}

class RpcCallBinding : public testing::BridgeFixture {};

TEST_F(RpcCallBinding, ABindingDescribesTheEndpointItAddresses) {
  const platform::GUID object = guid_of(L"623e284e-1070-4112-94c4-d12ad5034366");
  // A client binding stands in for that of a call, since the function needs only the text of the
  // binding.
  const full_endpoint_descr descr = impl::DescribeCallBinding(Bind(L"described", object));
  EXPECT_EQ(descr.endpoint_name, L"described");
  EXPECT_EQ(descr.id, L"623e284e-1070-4112-94c4-d12ad5034366@ncalrpc:[described]");
  EXPECT_TRUE(same(descr.object_uuid, object));

  const full_endpoint_descr none = impl::DescribeCallBinding(nullptr);  // no call in progress
  EXPECT_EQ(none.id, L"");
  EXPECT_EQ(none.endpoint_name, L"");
  EXPECT_EQ(none.connection_name, L"");
}

TEST_F(RpcCallBinding, ABindingThatCannotBeMadeIsNullWithTheStatus) {
  full_endpoint_descr descr;
  // A well-formed binding whose protocol sequence is refused, so the status is about the protocol
  // and not about parsing.
  descr.binding = L"ncacn_ip_tcp:[80]";
  platform::SetLastError(0);
  EXPECT_EQ(impl::CreateBindingHandle(descr), nullptr);
  EXPECT_EQ(platform::GetLastError(), static_cast<platform::DWORD>(platform::RPC_S_PROTSEQ_NOT_SUPPORTED));
}

}  // namespace
}  // namespace qel::event_routing::rpc
