// The endpoints' registrations with the endpoint mapper (interface D), as an inquiry of the
// mapper lists them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/registration.h"

namespace qel::event_routing::rpc {
namespace {

namespace p = platform;
using testing::guid_of;

// "endpoint object" of every entry the mapper lists for interface D.
std::multiset<std::wstring> MapperEntries() {
  p::RPC_IF_ID id{};
  EXPECT_EQ(p::RpcIfInqId(&kInterfaceD, &id), p::RPC_S_OK);
  p::RPC_EP_INQ_HANDLE inquiry = nullptr;
  // A null binding asks the endpoint mapper of the local machine. The filter is the interface
  // identifier in all its versions, so entries of other interfaces stay out.
  EXPECT_EQ(p::RpcMgmtEpEltInqBegin(nullptr, p::RPC_C_EP_MATCH_BY_IF, &id, p::RPC_C_VERS_ALL, nullptr, &inquiry),
            p::RPC_S_OK);
  // A multiset, so that an endpoint registered twice shows up as two entries and fails the
  // comparison.
  std::multiset<std::wstring> found;
  for (;;) {
    p::RPC_BINDING_HANDLE binding = nullptr;
    p::GUID object{};
    // Any status but success ends the loop, the normal one being that no entries are left.
    if (p::RpcMgmtEpEltInqNextW(inquiry, nullptr, &binding, &object, nullptr) != p::RPC_S_OK) break;
    found.insert(impl::DescribeCallBinding(binding).endpoint_name + L" " + impl::UuidToText(object));
    // Each element comes with a binding handle that the caller owns; it is freed only after its
    // endpoint name has been read.
    p::RpcBindingFree(&binding);
  }
  EXPECT_EQ(p::RpcMgmtEpEltInqDone(&inquiry), p::RPC_S_OK);
  return found;
}

class RpcEndpointMapper : public testing::BridgeFixture {};

TEST_F(RpcEndpointMapper, TwoEndpointsSharingAnObjectUuidShareOneList) {
  // These digits are also the UUID of interface D. Object and interface UUIDs are separate keys,
  // so the two do not collide.
  const p::GUID object = guid_of(L"74103b90-29af-413f-b203-a3eb4f7e95b8");
  const std::wstring text = L"74103b90-29af-413f-b203-a3eb4f7e95b8";
  Serve(L"first");
  Serve(L"second");
  const full_endpoint_descr first = FullDescrForSession({L"first", plain, object}, 0);
  const full_endpoint_descr second = FullDescrForSession({L"second", plain, object}, 0);
  impl::RegisterEndpointInMapper(first);
  // This call passes the whole list, first and second, to the mapper again. The check below shows
  // that first is still listed once.
  impl::RegisterEndpointInMapper(second);
  EXPECT_EQ(MapperEntries(), (std::multiset<std::wstring>{L"first " + text, L"second " + text}));

  // Found in the list through the cached handle for the same binding text; only that handle is
  // unregistered, so second stays.
  impl::UnregisterEndpointFromMapper(first);
  EXPECT_EQ(MapperEntries(), (std::multiset<std::wstring>{L"second " + text}));
  impl::UnregisterEndpointFromMapper(first);  // no longer in the list: nothing happens
  EXPECT_EQ(MapperEntries(), (std::multiset<std::wstring>{L"second " + text}));
  impl::UnregisterEndpointFromMapper(second);
  EXPECT_EQ(MapperEntries(), std::multiset<std::wstring>{});
}

TEST_F(RpcEndpointMapper, AnEndpointWithoutObjectIsListedForTheNilObject) {
  Serve(L"plain");
  const full_endpoint_descr descr = FullDescrForSession({L"plain", plain, {}}, 0);
  impl::RegisterEndpointInMapper(descr);
  // For a nil object the registry passes no object vector at all, and the inquiry reports such an
  // entry with the nil UUID.
  EXPECT_EQ(MapperEntries(), (std::multiset<std::wstring>{L"plain 00000000-0000-0000-0000-000000000000"}));
  impl::UnregisterEndpointFromMapper(descr);
  EXPECT_EQ(MapperEntries(), std::multiset<std::wstring>{});
}

}  // namespace
}  // namespace qel::event_routing::rpc
