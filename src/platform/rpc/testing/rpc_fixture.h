// The fixture of the local RPC tests: a fresh RPC folder in the sandbox, the test interface
// served at an endpoint of this process, bindings freed and the endpoint closed at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/rpc/testing/test_interface.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"
#include "sandbox.h"

namespace qel::platform::rpc::testing {

class RpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test::sandbox_path("rpc");
    env_.set("QEL_RPC_DIR", folder_);
    env_.set("QEL_RPC_ALLOWED_UIDS", std::nullopt);
    reset_record();
  }
  void TearDown() override {
    open_gate();  // calls still waiting end before their connections close
    for (RPC_BINDING_HANDLE& binding : bindings_) RpcBindingFree(&binding);
    for (std::wstring& endpoint : served_) RpcServerCloseEndpointW(endpoint.data());
  }
  // Serves the test interface at the endpoint.
  void Serve(const std::wstring& endpoint) {
    ASSERT_EQ(serve(endpoint), RPC_S_OK);
    served_.push_back(endpoint);
  }
  void Close(const std::wstring& endpoint) {
    std::wstring name = endpoint;
    EXPECT_EQ(RpcServerCloseEndpointW(name.data()), RPC_S_OK);
    std::erase(served_, endpoint);
  }
  RPC_BINDING_HANDLE Bind(const std::wstring& endpoint, ULONG timeout_ms = 0) {
    std::wstring text = L"ncalrpc:[" + endpoint + L"]";
    RPC_BINDING_HANDLE binding = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), RPC_S_OK);
    if (timeout_ms != 0) {
      EXPECT_EQ(RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, timeout_ms), RPC_S_OK);
    }
    bindings_.push_back(binding);
    return binding;
  }
  // A call; its status (0, or the raised one) and result.
  RPC_STATUS Call(RPC_BINDING_HANDLE binding, ULONG procedure, std::vector<rpc_arg>& args, LONG* result = nullptr) {
    try {
      const LONG value = RpcCallProcedure(binding, &kTestInterface, procedure, args);
      if (result != nullptr) *result = value;
      return RPC_S_OK;
    } catch (const rpc_exception& failure) {
      return failure.status();
    }
  }

  std::string folder_;
  test::env_scope env_;
  std::vector<RPC_BINDING_HANDLE> bindings_;
  std::vector<std::wstring> served_;
};

}  // namespace qel::platform::rpc::testing
