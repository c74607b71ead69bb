// Test fixture of the HTTP client: a fresh test authority and leaf for "service.test", the
// Python test server on loopback, SSL_CERT_FILE naming the authority, QEL_CONNECT_TO sending
// "service.test:443" to the server, and short send and receive time-outs for every handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "env_scope.h"
#include "loopback_server.h"
#include "net/message_handler.h"
#include "net/streams.h"
#include "net/testing/short_timeouts.h"
#include "sandbox.h"

namespace qel::net::testing {

inline constexpr const char* kSite = "service.test";

// A response sink that keeps everything and remembers what Reserve was told.
class CollectingSink : public IOutputStream {
 public:
  void Reserve(std::uint64_t count) override { reserved.push_back(count); }
  void Write(const std::uint8_t* bytes, std::uint64_t count) override {
    data.append(reinterpret_cast<const char*>(bytes), count);
  }
  std::uint64_t Size() override { return data.size(); }
  std::string data;
  std::vector<std::uint64_t> reserved;
};

// A body of `total` pattern bytes that reports `reported` as its size (IInputStream::unknown
// for a chunked upload) and hands out at most `piece` bytes per Read.
class PatternStream : public IInputStream {
 public:
  PatternStream(std::uint64_t total, std::uint64_t reported, std::uint64_t piece = 65536)
      : total_(total), reported_(reported), piece_(piece) {}
  std::uint64_t Size() override { return reported_; }
  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t capacity) override {
    const std::uint64_t count = std::min({capacity, piece_, total_ - position_});
    for (std::uint64_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>((position_ + i) * 7 + 3);
    position_ += count;
    reads++;
    return count;
  }
  static std::string Expected(std::uint64_t count) {
    std::string bytes(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(static_cast<std::uint8_t>(i * 7 + 3));
    return bytes;
  }
  std::uint64_t position() const { return position_; }
  int reads = 0;

 private:
  std::uint64_t total_, reported_, piece_, position_ = 0;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = test::make_test_certificates(test::sandbox_path("certs"), {kSite});
    env_.set("SSL_CERT_FILE", certificates_.ca).set("SSL_CERT_DIR", test::sandbox_path("no-cert-dir"));
    env_.set("https_proxy", std::nullopt).set("HTTPS_PROXY", std::nullopt).set("no_proxy", std::nullopt);
    StartServer();
  }

  void StartServer(bool plain = false) {
    server_ = std::make_unique<test::https_test_server>(certificates_, test::sandbox_path("records"),
                                                        test::sandbox_path("script.json"), plain);
    ASSERT_TRUE(server_->started());
    // Appended, not `std::string(kSite) + ...`, which g++ 12 misreads as out of bounds.
    const std::string port = std::to_string(server_->port());
    std::string rules(kSite);
    rules.append(":443:127.0.0.1:").append(port).append(",").append(kSite).append(":80:127.0.0.1:").append(port);
    connect_to_.set("QEL_CONNECT_TO", rules);
  }

  std::wstring SiteUrl(const std::string& path) const {
    return L"https://service.test" + std::wstring(path.begin(), path.end());
  }

  HttpRequest Post(const std::string& path, std::shared_ptr<IInputStream> body) const {
    HttpRequest request;
    request.url = Url(SiteUrl(path));
    request.method = HttpRequest::Post;
    request.body = std::move(body);
    return request;
  }

  HttpResult Send(const HttpRequest& request) {
    HttpResult result;
    handler_.Send(result, request);
    return result;
  }

  short_timeouts timeouts_;  // before the handler, which copies the settings when it is made
  test::test_certificates certificates_;
  test::env_scope env_;
  test::env_scope connect_to_;
  std::unique_ptr<test::https_test_server> server_;
  WinHttpSyncMessageHandler handler_;
};

}  // namespace qel::net::testing
