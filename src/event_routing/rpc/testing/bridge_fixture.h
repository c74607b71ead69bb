// The fixture of the RPC bridge's tests that talk over local RPC: a fresh RPC folder in the
// sandbox, endpoints of this process served and closed again, bindings freed at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_scope.h"
#include "event_routing/rpc/wire/bindings.h"
#include "platform/rpcdce.h"
#include "sandbox.h"

namespace qel::event_routing::rpc::testing {

class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QEL_RPC_DIR", qel::test::sandbox_path("rpc"));
    env_.set("QEL_RPC_ALLOWED_UIDS", std::nullopt);
  }
  void TearDown() override {
    for (platform::RPC_BINDING_HANDLE& binding : bindings_) platform::RpcBindingFree(&binding);
    for (std::wstring& endpoint : served_) platform::RpcServerCloseEndpointW(endpoint.data());
  }

  void Serve(const std::wstring& endpoint) {
    std::wstring protseq = L"ncalrpc";
    std::wstring name = endpoint;
    ASSERT_EQ(platform::RpcServerUseProtseqEpW(protseq.data(), 10, name.data(), nullptr), platform::RPC_S_OK);
    served_.push_back(endpoint);
  }

  // A binding to the endpoint, with the object UUID when it is not nil; a short call limit.
  platform::RPC_BINDING_HANDLE Bind(const std::wstring& endpoint, const platform::GUID& object = {}) {
    full_endpoint_descr descr;
    descr.binding = impl::ComposeStringBinding(object, endpoint);
    platform::RPC_BINDING_HANDLE binding = impl::CreateBindingHandle(descr);
    EXPECT_NE(binding, nullptr);
    EXPECT_EQ(platform::RpcBindingSetOption(binding, platform::RPC_C_OPT_CALL_TIMEOUT, 10000), platform::RPC_S_OK);
    bindings_.push_back(binding);
    return binding;
  }

  qel::test::env_scope env_;
  std::vector<platform::RPC_BINDING_HANDLE> bindings_;
  std::vector<std::wstring> served_;
};

inline platform::GUID guid_of(const wchar_t* text) {
  std::wstring copy = text;
  platform::GUID uuid{};
  EXPECT_EQ(platform::UuidFromStringW(copy.data(), &uuid), platform::RPC_S_OK);
  return uuid;
}

}  // namespace qel::event_routing::rpc::testing
