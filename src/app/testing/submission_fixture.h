// Test support of the application's submission tests: the loopback submission service started
// with a script of answers, reached under the built-in host of client 1, with the settings test
// double behind the settings accessor, a fresh options object and short HTTP time-outs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/globals.h"
#include "env_scope.h"
#include "loopback_server.h"
#include "net/testing/short_timeouts.h"
#include "sandbox.h"
#include "settings/testing/settings_double.h"
#include "submission_service.h"

namespace qel::bugreport::testing {

class SubmissionTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "submit-001.invalid";

  void SetUp() override {
    reset_globals();
    Globals::Instance().guid = L"{A0B1C2D3-0000-4000-8000-00000000CAFE}";
    Globals::Instance().version = "1.2.3.4";
    Globals::Instance().hardwareId.assign(32, 0x5A);
  }
  void TearDown() override {
    set_current_ticks(std::nullopt);
    reset_globals();
  }

  // Starts the service (a service started before ends, and what it recorded goes); the client
  // trusts the test authority and uses no proxy.
  void start(const std::string& script = "{}") {
    if (!authority_) authority_ = test::make_test_certificates(test::sandbox_path("certs"), {kHost});
    const test::test_certificates& authority = *authority_;
    service_.reset();
    std::filesystem::remove_all(test::sandbox_path("submission_service"));
    service_ = std::make_unique<test::submission_service>(script, authority.leaf, authority.leaf_key);
    ASSERT_TRUE(service_->started()) << "the submission service did not start";
    const std::string port = std::to_string(service_->port());
    env_.set("SSL_CERT_FILE", authority.ca).set("SSL_CERT_DIR", test::sandbox_path("no-cert-dir"));
    env_.set("https_proxy", std::nullopt).set("HTTPS_PROXY", std::nullopt);
    env_.set("QEL_CONNECT_TO", std::string(kHost) + ":443:127.0.0.1:" + port + ",127.0.0.1:443:127.0.0.1:" + port);
  }

  // The recorded requests whose path starts with `prefix` ("/V1/MD", "/V1/PD/").
  std::size_t count_requests(const std::string& prefix) const {
    std::size_t n = 0;
    for (const Json::Value& request : service_->requests())
      if (request["path"].asString().rfind(prefix, 0) == 0) ++n;
    return n;
  }

  net::testing::short_timeouts timeouts_;
  std::shared_ptr<settings::testing::SettingsDouble> settings_ = std::make_shared<settings::testing::SettingsDouble>();
  settings::testing::ScopedSettingsModule settings_scope_{settings_};
  std::optional<test::test_certificates> authority_;
  std::unique_ptr<test::submission_service> service_;
  test::env_scope env_;
};

}  // namespace qel::bugreport::testing
