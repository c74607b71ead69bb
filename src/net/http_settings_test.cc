/*
 * Tests the settings first as plain values and then by their effect on requests to a local server.
 * The table tests call the free functions directly; the fixture tests change the records of a
 * handler, send, and read back what the server stored under numbered names such as "0000.head".
 * The proxy fixture adds a local CONNECT proxy with a record of its own, so comparing the two
 * records shows whether a request was tunnelled or went direct.
 */
#include "net/http_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "env_scope.h"
#include "expect_error.h"
#include "net/testing/loopback_fixture.h"
#include "net/winhttp_exception.h"

namespace qel::net {
namespace {

using testing::LoopbackTest;
using testing::PatternStream;

// Reads the records through the Make functions, so it holds only while no process-wide instance is
// installed.
TEST(ProxySettings, DefaultsOfBothRecords) {
  const auto proxy = MakeProxySettings();
  EXPECT_EQ(proxy->proxyType, 0u);
  EXPECT_EQ(proxy->port, 8080);
  EXPECT_TRUE(proxy->fallBackToDirect);
  const auto http = MakeHttpSettings();
  EXPECT_EQ(http->timeout, 3600000u);
  EXPECT_EQ(http->userAgent, L"Bexal Antivirus");
  EXPECT_EQ(http->httpVersion, 0x101u);
  EXPECT_TRUE(http->verifyCertificateChain && http->verifyCertificateName && http->followRedirects);
}

TEST(ProxySettings, ProcessWideInstanceIsCopiedIntoNewRecords) {
  auto global = std::make_shared<ProxySettings>();
  global->host = L"proxy.test";
  SetProcessProxySettings(global);
  EXPECT_EQ(MakeProxySettings()->host, L"proxy.test");
  // Storing null tests the removal and also clears state shared by the whole process, which would
  // otherwise leak into the defaults that later tests and handlers see.
  SetProcessProxySettings(nullptr);
  EXPECT_EQ(MakeProxySettings()->host, L"");
}

// The System row expects the automatic access type, so it needs a reported Windows version of at
// least 6.3. The type 3 row shows that a SOCKS name leaves out the port: "h" with 1080 stays "h".
TEST(ProxySettings, AccessTypeAndNameTable) {
  const struct {
    std::uint32_t type;
    const wchar_t* host;
    std::uint16_t port;
    platform::DWORD access;
    const wchar_t* name;
  } cases[] = {
      {0, L"h", 8080, platform::WINHTTP_ACCESS_TYPE_NO_PROXY, L""},
      {1, L"h", 8080, platform::WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, L""},
      {2, L"h", 0, platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"http://h"},
      {2, L"h", 8080, platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"http://h:8080"},
      {5, L"h", 8080, platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"https://h:8080"},
      {3, L"h", 1080, platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"h"},
      {2, L"", 8080, platform::WINHTTP_ACCESS_TYPE_NO_PROXY, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ProxySettings settings;
    settings.proxyType = c.type;
    settings.host = c.host;
    settings.port = c.port;
    EXPECT_EQ(ProxyAccessType(settings), c.access);
    EXPECT_EQ(ProxyName(settings), c.name);
  }
  ProxySettings unknown;
  // One past the highest type, Https = 5. The host is needed too, because ProxyName returns an
  // empty name before looking at the type when there is none.
  unknown.proxyType = 6;
  unknown.host = L"h";
  EXPECT_STREQ(test::error_of([&] { ProxyName(unknown); }).what(), "unknown proxy type");
}

// The rows worth noting are those where fallback is on but no retry follows: type 0 is direct
// already, and types 3 and 4 go direct from the start.
TEST(ProxySettings, DecisionTable) {
  const struct {
    std::uint32_t type;
    bool fallback;
    bool useProxy;
    bool retryDirect;
  } cases[] = {
      {0, true, false, false}, {1, true, true, true},  {2, true, true, true},   {2, false, true, false},
      {5, false, true, false}, {3, true, false, false}, {4, true, false, false}, {0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ProxySettings settings;
    settings.proxyType = c.type;
    settings.fallBackToDirect = c.fallback;
    const ProxyDecision decision = DecideProxy(settings);
    EXPECT_EQ(decision.useProxy, c.useProxy);
    EXPECT_EQ(decision.retryDirect, c.retryDirect);
  }
  // SOCKS without fallback throws instead of returning a decision, so it is checked outside the
  // table.
  ProxySettings socks;
  socks.proxyType = 4;
  socks.fallBackToDirect = false;
  EXPECT_STREQ(test::error_of([&] { DecideProxy(socks); }).what(), "SOCKS proxy not supported for WinHttp message handler");
}

using HttpSettingsRequest = LoopbackTest;

// Configuration errors come before anything reaches the server.
TEST_F(HttpSettingsRequest, ConfigurationErrorsComeBeforeAnyConnection) {
  // The lambdas capture nothing and so convert to plain function pointers. The code column tells
  // the error kinds apart: -1 for the framework errors, 0 for the WinHttpException thrown for the
  // resolve list.
  const struct {
    void (*configure)(ProxySettings&, HttpSettings&);
    const char* text;
    std::int32_t code;
  } cases[] = {
      {[](ProxySettings&, HttpSettings& h) { h.httpVersion = 0x102; }, "Unsupported HTTP version requested", -1},
      {[](ProxySettings& p, HttpSettings&) {
         // A value outside the enum. The user name matters: without one ApplyProxySettings returns
         // before it checks the scheme.
         p.proxyAuthentication = 7;
         p.userName = L"u";
       },
       "unknown proxy authorization", -1},
      {[](ProxySettings&, HttpSettings& h) { h.resolveList.push_back({L"service.test", 443, L"127.0.0.1"}); },
       "Resolve list is not supported by WinHTTP.", 0},
      {[](ProxySettings& p, HttpSettings&) {
         // The only row that fails in DecideProxy, before a run starts; the others are refused
         // while the request handle is configured.
         p.proxyType = 4;
         p.fallBackToDirect = false;
       },
       "SOCKS proxy not supported for WinHttp message handler", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new handler for each row, so that one bad setting does not carry over and hide the error
    // of the next. Changing the records in place works because Send uses the same shared records.
    WinHttpSyncMessageHandler handler;
    c.configure(*handler.GetProxySettings(), *handler.GetHttpSettings());
    HttpResult result;
    const auto error = test::error_of([&] { handler.Send(result, Post("/V1/MD", std::make_shared<PatternStream>(1, 1))); });
    EXPECT_STREQ(error.what(), c.text);
    EXPECT_EQ(error.code(), c.code);
  }
  // Checked once after the loop: the first request to arrive would have created this file, so its
  // absence covers all the rows.
  EXPECT_FALSE(std::filesystem::exists(server_->record_dir() + "/0000.head"));
}

TEST_F(HttpSettingsRequest, HttpVersionOneZeroGoesOnTheRequestLine) {
  handler_.GetHttpSettings()->httpVersion = 0x100;
  EXPECT_EQ(Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))).status, 200u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(server_->record(0, "head").rfind("POST /V1/MD HTTP/1.0\r\n", 0), 0u);
}

TEST_F(HttpSettingsRequest, BasicServerCredentialsAreSentAndOtherSchemesAreRefused) {
  handler_.GetHttpSettings()->serverAuthentication = HttpSettings::AuthBasic;
  handler_.GetHttpSettings()->userName = L"user";
  handler_.GetHttpSettings()->password = L"pw";
  EXPECT_EQ(Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))).status, 200u);
  // The line ends on both sides make this match a complete header line and not part of a longer
  // one.
  EXPECT_NE(server_->record(0, "head").find("\r\nAuthorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);

  // Digest, Negotiate and NTLM have no counterpart here: the request fails where the
  // credentials are set, with the error the caller already handles.
  handler_.GetHttpSettings()->serverAuthentication = HttpSettings::AuthDigest;
  // Even with no user name the credentials call is still made, since ApplyHttpSettings looks only
  // at the scheme. The password and the rest of the record stay as set above.
  handler_.GetHttpSettings()->userName.clear();
  const auto error = test::error_of([&] { Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))); });
  // Only the beginning is compared, which leaves the text after the error code open.
  EXPECT_EQ(std::string(error.what()).rfind("WinHttpSetCredentials failed. WinHTTP error code: 50.", 0), 0u) << error.what();
}

// Fixture for requests that may pass through a proxy. The HTTPS server starts in SetUp, but each
// test starts the proxy itself because the options differ; until then proxy_ is null, so
// StartProxy must come before UseNamedProxy or any use of the proxy's port.
class HttpSettingsProxy : public LoopbackTest {
 protected:
  // `basic` is the "user:password" pair the proxy demands; when empty, the option is left out. A
  // failed ASSERT_TRUE ends only this helper, not the test that called it.
  void StartProxy(const std::string& basic = "") {
    std::vector<std::string> argv = {"python3", test::support_dir() + "/connect_proxy.py", "--record", proxy_record_};
    if (!basic.empty()) argv.insert(argv.end(), {"--require-basic", basic});
    proxy_ = std::make_unique<test::loopback_process>(argv);
    ASSERT_TRUE(proxy_->started());
  }
  void UseNamedProxy(bool fallback) {
    auto& settings = *handler_.GetProxySettings();
    settings.proxyType = ProxySettings::Http;
    settings.host = L"127.0.0.1";
    settings.port = static_cast<std::uint16_t>(proxy_->port());
    settings.fallBackToDirect = fallback;
  }
  // Reads the whole record again at each call, so the count covers every connection since the test
  // began. A missing file gives an empty list.
  std::vector<std::string> ProxyLines() const {
    std::vector<std::string> lines;
    std::ifstream in(proxy_record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The proxy relays to 127.0.0.1 and localhost only, so these URLs name localhost.
  HttpRequest LocalPost(std::shared_ptr<IInputStream> body) const {
    HttpRequest request;
    request.url = Url(L"https://localhost:" + std::to_wstring(server_->port()) + L"/V1/MD");
    request.method = HttpRequest::Post;
    request.body = std::move(body);
    return request;
  }
  // Replaces the base fixture's SetUp without calling it. The certificates come first because both
  // the environment and the server need them. The proxy variables are cleared so that the settings
  // of the machine running the tests cannot change the route.
  void SetUp() override {
    certificates_ = test::make_test_certificates(test::sandbox_path("certs"), {"localhost"});
    env_.set("SSL_CERT_FILE", certificates_.ca).set("https_proxy", std::nullopt).set("HTTPS_PROXY", std::nullopt);
    env_.set("no_proxy", std::nullopt).set("NO_PROXY", std::nullopt).set("QEL_CONNECT_TO", std::nullopt);
    server_ = std::make_unique<test::https_test_server>(certificates_, test::sandbox_path("records"),
                                                         test::sandbox_path("script.json"));
    ASSERT_TRUE(server_->started());
  }

  std::string proxy_record_ = test::sandbox_path("proxy.jsonl");
  std::unique_ptr<test::loopback_process> proxy_;
};

TEST_F(HttpSettingsProxy, NamedProxyTunnelsWithBasicCredentials) {
  StartProxy("user:secret");
  // No fallback, so a broken tunnel fails the test instead of being covered up by a direct run.
  UseNamedProxy(false);
  handler_.GetProxySettings()->proxyAuthentication = ProxySettings::AuthBasic;
  handler_.GetProxySettings()->userName = L"user";
  handler_.GetProxySettings()->password = L"secret";
  EXPECT_EQ(Send(LocalPost(std::make_shared<PatternStream>(5, 5))).status, 200u);
  const auto lines = ProxyLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string target = "localhost:" + std::to_string(server_->port());
  // The record holds escaped text, hence the doubled backslashes. The match runs from CONNECT to
  // the blank line, so it also fails if another header follows the credentials.
  EXPECT_NE(lines[0].find("CONNECT " + target + " HTTP/1.1\\r\\nHost: " + target +
                          "\\r\\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\\r\\n\\r\\n"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(server_->record(0, "body"), PatternStream::Expected(5));
}

TEST_F(HttpSettingsProxy, RefusedProxyFailsWithoutFallbackAndGoesDirectWithIt) {
  StartProxy("user:secret");  // no credentials given: 407
  UseNamedProxy(false);
  EXPECT_EQ(test::error_of([&] { Send(LocalPost(std::make_shared<PatternStream>(5, 5))); }).code(), 12015);
  // The proxy refused the tunnel, so nothing may have reached the server.
  EXPECT_FALSE(std::filesystem::exists(server_->record_dir() + "/0000.head"));

  UseNamedProxy(true);
  EXPECT_EQ(Send(LocalPost(std::make_shared<PatternStream>(5, 5))).status, 200u);
  // Two lines because the record adds up: one refused attempt from the first Send and one from the
  // second, whose direct run the proxy never sees. That run is allowed because the body was still
  // unread when the tunnel was refused.
  EXPECT_EQ(ProxyLines().size(), 2u);
  EXPECT_EQ(server_->record(0, "body"), PatternStream::Expected(5));
}

// Once the body stream was read, a direct run would send a different body: the failure goes up.
TEST_F(HttpSettingsProxy, NoDirectRetryAfterTheBodyWasRead) {
  // This proxy accepts everyone, so the tunnel opens and the failure comes later, from the server,
  // which drops the connection before answering.
  StartProxy();
  UseNamedProxy(true);
  server_->set_script(R"({"responses": [{"reset": "before_head"}]})");
  auto body = std::make_shared<PatternStream>(5000, IInputStream::unknown);
  EXPECT_THROW(Send(LocalPost(body)), WinHttpException);
  // Gives an unwanted second request time to arrive and be recorded; without the pause the check
  // for a missing "0001.head" could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(server_->record_dir() + "/0000.head"));
  EXPECT_FALSE(std::filesystem::exists(server_->record_dir() + "/0001.head"));
}

TEST_F(HttpSettingsProxy, SystemProxyComesFromTheEnvironmentUnlessBypassed) {
  StartProxy();
  handler_.GetProxySettings()->proxyType = ProxySettings::System;
  // With fallback off, a failing proxy would surface as an error and not as a silent direct run.
  handler_.GetProxySettings()->fallBackToDirect = false;
  test::env_scope proxy_variable("https_proxy", "http://127.0.0.1:" + std::to_string(proxy_->port()));
  EXPECT_EQ(Send(LocalPost(std::make_shared<PatternStream>(1, 1))).status, 200u);
  EXPECT_EQ(ProxyLines().size(), 1u);
  // The entries vary in spacing and in the leading dot. The second request must skip the proxy:
  // its count stays at 1 while the server gains a second record.
  test::env_scope bypass("no_proxy", "example.org, .localhost,localhost");
  EXPECT_EQ(Send(LocalPost(std::make_shared<PatternStream>(1, 1))).status, 200u);
  EXPECT_EQ(ProxyLines().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(server_->record_dir() + "/0001.head"));
}

}  // namespace
}  // namespace qel::net
