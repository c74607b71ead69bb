/*
 * Exercises the HTTP message handler against a server on loopback and checks both ends of each
 * exchange. A test may first give the server a JSON script of responses, then builds an
 * HttpRequest and passes it to the fixture's Send. Afterwards it compares the result and the sink
 * with the script, and the server's numbered records with the bytes expected on the wire: "head"
 * is the header block, "raw" the body as framed, "body" the decoded body. Settings, environment
 * and certificates have to be changed before the Send they are meant to affect.
 */
#include "net/message_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "expect_error.h"
#include "net/testing/loopback_fixture.h"
#include "net/winhttp_exception.h"

namespace qel::net {
namespace {

using testing::CollectingSink;
using testing::LoopbackTest;
using testing::PatternStream;

// Hands the caught exception back by value so that a test can check both its code and its message.
// Exceptions of other types pass through to GoogleTest. If nothing is thrown, the test is marked
// as failed but goes on with an exception built with code 0, which matches none of the codes
// expected here.
template <typename Fn>
WinHttpException WinHttpErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const WinHttpException& e) {
    return e;
  }
  ADD_FAILURE() << "no WinHttpException thrown";
  return WinHttpException(L"", 0);
}

// Looks for the file itself, for requests that should have left no record. The name is the request
// number padded to four digits plus the suffix: number 0 and "head" give "/0000.head".
bool RecordExists(const test::https_test_server& server, int number, const char* suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "/%04d.%s", number, suffix);
  return std::filesystem::exists(server.record_dir() + name);
}

using MessageHandlerRequest = LoopbackTest;

// The request line and header block as the service receives them, written out by hand.
TEST_F(MessageHandlerRequest, KnownSizeBodyGoesWithContentLength) {
  auto request = Post("/V1/MD", std::make_shared<SimpleBufInputStream>(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  request.requestHeaders = std::make_shared<HttpHeaders>();
  // The two names differ only in case, so they must merge into one header: the first spelling
  // stays and the values are joined in order, giving "7,8".
  request.requestHeaders->Add("X-Rw-Client", "7");
  request.requestHeaders->Add("x-rw-client", "8");
  EXPECT_EQ(Send(request).status, 200u);
  // Comparing the whole head also pins the order of the headers and shows that no others are
  // added. Host carries no port because the URL uses the default one for https.
  EXPECT_EQ(server_->record(0, "head"),
            "POST /V1/MD HTTP/1.1\r\nHost: service.test\r\nUser-Agent: Bexal Antivirus\r\nX-Rw-Client: 7,8\r\n"
            "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(server_->record(0, "raw"), "hello");
}

TEST_F(MessageHandlerRequest, RelativeTargetGoesOutInOriginForm) {
  auto request = Post("", std::make_shared<PatternStream>(1, 1));
  // Overwrites the parsed path with one lacking the leading slash, which the handler has to supply
  // in the request line.
  request.url.path = "V1/PD/77";
  EXPECT_EQ(Send(request).status, 200u);
  // A search with rfind from position 0 can match only at the start, so a result of 0 means that
  // the head begins with this text.
  EXPECT_EQ(server_->record(0, "head").rfind("POST /V1/PD/77 HTTP/1.1\r\n", 0), 0u);
}

TEST_F(MessageHandlerRequest, ZeroSizeBodySendsContentLengthZero) {
  // A known size of zero is not the same as an unknown size: it must be announced as
  // Content-Length 0 and not sent chunked.
  auto request = Post("/V1/PD/00ab?x=1", std::make_shared<SimpleBufInputStream>(std::vector<std::uint8_t>{}));
  EXPECT_EQ(Send(request).status, 200u);
  EXPECT_EQ(server_->record(0, "head"),
            "POST /V1/PD/00ab?x=1 HTTP/1.1\r\nHost: service.test\r\nUser-Agent: Bexal Antivirus\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server_->record(0, "raw"), "");
}

TEST_F(MessageHandlerRequest, UnknownSizeBodyGoesInChunksOfTheReadSize) {
  auto body = std::make_shared<PatternStream>(70000, IInputStream::unknown);
  EXPECT_EQ(Send(Post("/V1/PD/1f", body)).status, 200u);
  // No empty "Expect:" line goes out: the empty value removes the header.
  EXPECT_EQ(server_->record(0, "head"),
            "POST /V1/PD/1f HTTP/1.1\r\nHost: service.test\r\nUser-Agent: Bexal Antivirus\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  const std::string pattern = PatternStream::Expected(70000);
  // Each read becomes one chunk. PatternStream hands out at most 65536 bytes at a time, so 70000
  // bytes arrive as 65536 (hex 10000) and 4464 (hex 1170), followed by the closing zero chunk.
  EXPECT_EQ(server_->record(0, "raw"),
            "10000\r\n" + pattern.substr(0, 65536) + "\r\n1170\r\n" + pattern.substr(65536) + "\r\n0\r\n\r\n");
  EXPECT_EQ(server_->record(0, "body"), pattern);
}

TEST_F(MessageHandlerRequest, EmptyUnknownSizeBodySendsOnlyTheLastChunk) {
  EXPECT_EQ(Send(Post("/V1/PD/2", std::make_shared<PatternStream>(0, IInputStream::unknown))).status, 200u);
  // The first read already returns 0, so no data chunk precedes the terminator.
  EXPECT_EQ(server_->record(0, "raw"), "0\r\n\r\n");
}

TEST_F(MessageHandlerRequest, KnownSizeStreamThatEndsEarlyFailsWithoutACompleteBody) {
  // The stream holds 100 bytes but announces 1000, so it ends with 900 bytes still owed under the
  // Content-Length already sent.
  auto body = std::make_shared<PatternStream>(100, 1000);
  const auto error = WinHttpErrorOf([&] { Send(Post("/V1/PD/3", body)); });
  EXPECT_EQ(error.code(), 12030);
  EXPECT_EQ(std::string(error.what()).rfind("WinHttpWriteData failed. WinHTTP error code: 12030.", 0), 0u) << error.what();
  // Gives the server time to write a record if it is going to. Without the pause the check below
  // could pass merely because it ran too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(RecordExists(*server_, 0, "json")) << "the server took a short body as a complete request";
}

// The peer resets while the upload is under way: the request fails, the process lives on (no
// SIGPIPE from a write to the dead connection).
TEST_F(MessageHandlerRequest, PeerThatResetsDuringTheUploadFailsTheRequest) {
  server_->set_script(R"({"responses": [{"reset": "before_body"}]})");
  // 256 MiB is far more than socket buffers usually take in, so the upload is still running when
  // the reset arrives.
  auto body = std::make_shared<PatternStream>(std::uint64_t{256} << 20, IInputStream::unknown);
  const auto error = WinHttpErrorOf([&] { Send(Post("/V1/PD/5", body)); });
  EXPECT_EQ(error.code(), 12030) << error.what();
  // A position short of the total shows that the handler stopped reading the stream once the
  // connection had failed.
  EXPECT_LT(body->position(), std::uint64_t{256} << 20);
}

TEST_F(MessageHandlerRequest, KnownSizeStreamThatDeliversMoreSendsOnlyTheAnnouncedBytes) {
  // Holds 5000 bytes, announces 3000 and delivers 1000 per read: three reads meet the announced
  // length and the other 2000 bytes must not follow.
  auto body = std::make_shared<PatternStream>(5000, 3000, 1000);
  EXPECT_EQ(Send(Post("/V1/PD/4", body)).status, 200u);
  EXPECT_EQ(server_->record(0, "body"), PatternStream::Expected(3000));
}

// The total length WinHTTP takes is 32 bits: a body of 2^32 bytes or more goes with the caller's
// own Content-Length header and a total of 0. The server resets once it has read the head, so no
// such body is ever sent.
TEST_F(MessageHandlerRequest, BodyOfFourGibibytesOrMoreCarriesItsOwnContentLength) {
  server_->set_script(R"({"responses": [{"reset": "before_body"}]})");
  // The low 32 bits of these sizes are 0 and 7, so a length cut to 32 bits would show up in the
  // recorded header.
  const std::pair<std::uint64_t, const char*> cases[] = {{std::uint64_t{1} << 32, "4294967296"},
                                                         {(std::uint64_t{5} << 32) + 7, "21474836487"}};
  int number = 0;
  for (const auto& [size, text] : cases) {
    SCOPED_TRACE(text);
    // PatternStream computes its bytes as they are read, so a body of this size takes up no
    // memory.
    auto body = std::make_shared<PatternStream>(size, size);
    EXPECT_THROW(Send(Post("/V1/PD/big", body)), WinHttpException);
    // The server numbers its records by request, hence the counter: the first case is record 0,
    // the second record 1.
    EXPECT_EQ(server_->record(number++, "head"),
              std::string("POST /V1/PD/big HTTP/1.1\r\nHost: service.test\r\nUser-Agent: Bexal Antivirus\r\n"
                          "Content-Length: ") +
                  text + "\r\n\r\n");
  }
}

using MessageHandlerResponse = LoopbackTest;

TEST_F(MessageHandlerResponse, StatusReasonHeadersBodyAndLastModified) {
  server_->set_script(R"({"responses": [{"status": 201, "reason": "Created Here", "body": "hello",
      "headers": [["Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"], ["X-Twice", "a"], ["x-twice", "b"]]}]})");
  HttpRequest request;
  request.url = Url(SiteUrl("/config"));
  request.method = HttpRequest::Get;
  // This field works in both directions: it goes out as If-Unmodified-Since and comes back holding
  // the response's Last-Modified. Send takes the request by const reference, yet this field and
  // serverAddress are written through it.
  request.preconditionTime = 1000000000;
  request.responseHeaders = std::make_shared<HttpHeaders>();
  auto sink = std::make_shared<CollectingSink>();
  request.responseSink = sink;
  const HttpResult result = Send(request);
  EXPECT_EQ(result.status, 201u);
  EXPECT_EQ(result.reason, "Created Here");
  EXPECT_EQ(sink->data, "hello");
  // Comparing the whole vector shows that Reserve was called exactly once, with the
  // Content-Length.
  EXPECT_EQ(sink->reserved, std::vector<std::uint64_t>{5});
  const auto& headers = *request.responseHeaders;
  ASSERT_NE(headers.Find("x-twice"), nullptr);
  EXPECT_EQ(*headers.Find("x-twice"), "a,b");
  EXPECT_EQ(*headers.Find("CONTENT-LENGTH"), "5");
  ASSERT_NE(headers.Find("HTTP/1.1 201 Created Here"), nullptr);  // the status line: a name without a value
  EXPECT_EQ(request.preconditionTime, 1445412480);  // 2015-10-21 07:28:00 UTC
  EXPECT_NE(server_->record(0, "head").find("\r\nIf-Unmodified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\n"), std::string::npos);
  // The address reported is the one really connected to, with the server's own port in place of
  // the URL's implied 443.
  EXPECT_EQ(request.serverAddress, L"127.0.0.1:" + std::to_wstring(server_->port()));
}

// The server does send a Last-Modified, but without a responseHeaders object the time ends up as
// 0. A caller that wants the date has to supply the headers.
TEST_F(MessageHandlerResponse, PreconditionTimeIsClearedWithoutResponseHeaders) {
  server_->set_script(R"({"responses": [{"headers": [["Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"]]}]})");
  HttpRequest request;
  request.url = Url(SiteUrl("/config"));
  request.method = HttpRequest::Get;
  request.preconditionTime = 1000000000;
  Send(request);
  EXPECT_EQ(request.preconditionTime, 0);
}

TEST_F(MessageHandlerResponse, MissingReasonAndChunkedOrCloseDelimitedBodies) {
  struct Case {
    const char* script;
    std::uint32_t status;
    const char* reason;
    std::string body;
  };
  // One case for each way of delimiting a body: by Content-Length, by chunks and by closing the
  // connection. The first also has a status line without a reason.
  const Case cases[] = {
      {R"({"raw": "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"})", 200, "", "ok"},
      {R"({"status": 404, "reason": "Not Found", "framing": "chunked", "body_size": 3000})", 404, "Not Found", ""},
      {R"({"status": 500, "reason": "Oops", "framing": "close", "body": "bye"})", 500, "Oops", "bye"},
  };
  std::string responses;
  // Joins the scripts with commas into one list, so that the server answers the three requests of
  // the loop below in the same order.
  for (const auto& c : cases) responses += std::string(responses.empty() ? "" : ",") + c.script;
  server_->set_script("{\"responses\": [" + responses + "]}");
  std::string pattern(3000, '\0');
  // The server's filler for "body_size" is byte i modulo 256, which differs from the pattern that
  // PatternStream produces.
  for (int i = 0; i < 3000; ++i) pattern[i] = static_cast<char>(i % 256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    HttpRequest request;
    request.url = Url(SiteUrl("/r"));
    request.method = HttpRequest::Get;
    auto sink = std::make_shared<CollectingSink>();
    request.responseSink = sink;
    const HttpResult result = Send(request);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason, c.reason);
    // The 404 case leaves its expected body empty as a mark that the 3000-byte filler is meant.
    EXPECT_EQ(sink->data, c.body.empty() && c.status == 404 ? pattern : c.body);
  }
}

// The response has a body and the request has a sink, yet neither Reserve nor Write may be called.
// The status is still reported.
TEST_F(MessageHandlerResponse, GetWithoutBodyNeverTouchesTheSink) {
  server_->set_script(R"({"responses": [{"body": "not for you"}]})");
  HttpRequest request;
  request.url = Url(SiteUrl("/x"));
  request.method = HttpRequest::GetWithoutBody;
  auto sink = std::make_shared<CollectingSink>();
  request.responseSink = sink;
  EXPECT_EQ(Send(request).status, 200u);
  EXPECT_TRUE(sink->data.empty());
  EXPECT_TRUE(sink->reserved.empty());
}

TEST_F(MessageHandlerResponse, ContentLengthReachesTheSinkAsAnnounced) {
  // Announces 2^40 bytes, which does not fit in 32 bits, but sends only three.
  server_->set_script(R"({"responses": [{"raw": "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc"}]})");
  HttpRequest request;
  request.url = Url(SiteUrl("/big"));
  request.method = HttpRequest::Get;
  auto sink = std::make_shared<CollectingSink>();
  request.responseSink = sink;
  const auto error = WinHttpErrorOf([&] { Send(request); });  // the body is cut short
  EXPECT_EQ(error.code(), 12030);
  // Reserve gets the announced length before the body has been read, so the value is there
  // although the request fails afterwards.
  EXPECT_EQ(sink->reserved, std::vector<std::uint64_t>{1099511627776});
}

// Interim answers are skipped up to a bound: a server answering "100 Continue" without end
// would otherwise hold the request for ever.
TEST_F(MessageHandlerResponse, InterimAnswersAreBounded) {
  struct Case {
    int interim;
    std::uint32_t status;  // 0: the request fails with 12152
  };
  // 16 interim answers is the last count accepted and 17 the first refused, so these two cases pin
  // the bound from both sides.
  const Case cases[] = {{1, 200}, {16, 200}, {17, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interim);
    server_->set_script(R"({"responses": [{"interim": )" + std::to_string(c.interim) + R"(, "body": "done"}]})");
    HttpRequest request = Post("/V1/MD", std::make_shared<PatternStream>(3, 3));
    auto sink = std::make_shared<CollectingSink>();
    request.responseSink = sink;
    if (c.status != 0) {
      EXPECT_EQ(Send(request).status, c.status);
      EXPECT_EQ(sink->data, "done");
    } else {
      const auto error = WinHttpErrorOf([&] { Send(request); });
      EXPECT_EQ(error.code(), 12152) << error.what();
      // The bound is hit before the final answer is taken, so nothing may have reached the sink.
      EXPECT_TRUE(sink->data.empty());
    }
  }
}

TEST_F(MessageHandlerResponse, UnknownMethodIsRefusedBeforeAnythingIsSent) {
  HttpRequest request;
  request.url = Url(SiteUrl("/x"));
  request.method = 4;
  // The refusal is a framework error with code -1 and not a WinHttpException, so WinHttpErrorOf
  // would not catch it.
  const auto error = test::error_of([&] { Send(request); });
  EXPECT_STREQ(error.what(), "qel::net::winhttp_sync_message_handler::PerformByWinHttp: Http request 4 is not implemented");
  EXPECT_EQ(error.code(), -1);
  EXPECT_FALSE(RecordExists(*server_, 0, "head"));
}

TEST_F(MessageHandlerResponse, ReceiveTimeOutEndsAStalledAnswer) {
  server_->set_script(R"({"responses": [{"stall_before_head": 5}]})");
  // Milliseconds. The change is made on the handler's own settings because the handler copied the
  // process-wide ones when it was made.
  handler_.GetHttpSettings()->timeout = 400;
  const auto start = std::chrono::steady_clock::now();
  const auto error = WinHttpErrorOf([&] { Send(Post("/V1/MD", std::make_shared<PatternStream>(10, 10))); });
  EXPECT_EQ(error.code(), 12002);
  EXPECT_EQ(std::string(error.what()).rfind("WinHttpReceiveResponse failed.", 0), 0u) << error.what();
  // Three seconds leaves a slow machine ample room above 400 ms, yet stays below the fixture's
  // usual time-out of ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(MessageHandlerResponse, NoDescriptorIsLeftOpenAfterManyRequests) {
  // Counts the entries of /proc/self/fd. Listing the directory opens a descriptor itself, but it
  // does so for both counts and cancels out.
  auto count_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  Send(Post("/warm-up", std::make_shared<PatternStream>(10, 10)));  // one-time allocations of the libraries
  const auto before = count_fds();
  for (int i = 0; i < 200; ++i) {
    // Odd rounds upload chunked and even rounds with a Content-Length of 100, so both ways of
    // sending are covered.
    HttpRequest request = Post("/n", std::make_shared<PatternStream>(100, i % 2 ? IInputStream::unknown : 100));
    request.responseSink = std::make_shared<CollectingSink>();
    ASSERT_EQ(Send(request).status, 200u);
  }
  for (int i = 0; i < 10; ++i) {  // failures close what they opened too
    HttpRequest request = Post("/short", std::make_shared<PatternStream>(1, 100));
    EXPECT_THROW(Send(request), WinHttpException);
  }
  EXPECT_EQ(count_fds(), before);
}

// Adds a change of server certificate to the fixture. The environment still names the authority
// made in SetUp, so a test can break the name check and the chain check separately.
class MessageHandlerTls : public LoopbackTest {
 protected:
  // A server whose certificate names only "other.invalid".
  void UseOtherLeaf() {
    certificates_.leaf = certificates_.other_leaf;
    certificates_.leaf_key = certificates_.other_key;
    // The old server has to go first, because the new one uses the same record directory and
    // script file. StartServer reads the certificates set above and maps the site to the new port,
    // so a port read earlier is stale after this.
    server_.reset();
    StartServer();
  }
};

TEST_F(MessageHandlerTls, WrongHostNameIsRefusedBeforeAnyBodyByte) {
  UseOtherLeaf();
  auto body = std::make_shared<PatternStream>(1000, IInputStream::unknown);
  const auto error = WinHttpErrorOf([&] { Send(Post("/V1/MD", body)); });
  EXPECT_EQ(error.code(), 12038);
  EXPECT_EQ(std::string(error.what()).rfind("WinHttpSendRequest failed.", 0), 0u) << error.what();
  // The stream counts its reads, so zero proves that the handler did not even fetch body bytes
  // before it had accepted the certificate.
  EXPECT_EQ(body->reads, 0);
  EXPECT_FALSE(RecordExists(*server_, 0, "head"));
}

TEST_F(MessageHandlerTls, UnknownAuthorityIsRefused) {
  const auto stranger = test::make_test_certificates(test::sandbox_path("stranger"), {"x.invalid"});
  // The server keeps its certificate while the client is told to trust a different authority, so
  // the host name still matches and only the chain fails.
  test::env_scope ca("SSL_CERT_FILE", stranger.ca);
  const auto error = WinHttpErrorOf([&] { Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))); });
  EXPECT_EQ(error.code(), 12045);
}

// With the chain check off, the request's security flags ignore an unknown authority (and a
// wrong usage and an invalid date); the name is still checked.
TEST_F(MessageHandlerTls, ChainCheckCanBeSwitchedOffBySettings) {
  const auto stranger = test::make_test_certificates(test::sandbox_path("stranger"), {"x.invalid"});
  test::env_scope ca("SSL_CERT_FILE", stranger.ca);
  handler_.GetHttpSettings()->verifyCertificateChain = false;
  EXPECT_EQ(Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))).status, 200u);
  // The handler still ignores chain errors here, so the failure can only come from the host name.
  UseOtherLeaf();
  EXPECT_EQ(WinHttpErrorOf([&] { Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))); }).code(), 12038);
}

// Option flag 2 switches revocation checking on: the test authority publishes no revocation
// list, so the status cannot be checked and the request fails before any body byte.
TEST_F(MessageHandlerTls, RevocationCheckingFailsWithoutARevocationList) {
  // A control: the same server and certificate are accepted without the flag, so the later failure
  // is due to revocation checking alone.
  EXPECT_EQ(Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))).status, 200u);
  handler_.GetHttpSettings()->optionFlags = HttpSettings::CheckRevocation;
  auto body = std::make_shared<PatternStream>(1, 1);
  EXPECT_EQ(WinHttpErrorOf([&] { Send(Post("/V1/MD", body)); }).code(), 12057);
  EXPECT_EQ(body->reads, 0);
}

TEST_F(MessageHandlerTls, NameCheckCanBeSwitchedOffBySettings) {
  UseOtherLeaf();
  // Only the name check is dropped. The chain is still verified, and it holds because the other
  // leaf comes from the trusted test authority.
  handler_.GetHttpSettings()->verifyCertificateName = false;
  EXPECT_EQ(Send(Post("/V1/MD", std::make_shared<PatternStream>(1, 1))).status, 200u);
}

TEST_F(MessageHandlerTls, ServerAddressIsConnectedWhileTheCertificateMustNameTheSite) {
  // Removes the fixture's mapping, so that the address to connect to can only come from the
  // request's serverAddress.
  test::env_scope no_mapping("QEL_CONNECT_TO", std::nullopt);
  const std::wstring url = L"https://service.test:" + std::to_wstring(server_->port()) + L"/V1/MD";
  HttpRequest request;
  request.url = Url(url);
  request.method = HttpRequest::Post;
  request.body = std::make_shared<PatternStream>(3, 3);
  request.serverAddress = L"127.0.0.1";
  EXPECT_EQ(Send(request).status, 200u);
  // The address was given without a port: the URL's port was used and is now part of the value
  // written back.
  EXPECT_EQ(request.serverAddress, L"127.0.0.1:" + std::to_wstring(server_->port()));
  EXPECT_EQ(server_->record(0, "head").rfind("POST /V1/MD HTTP/1.1\r\nHost: service.test:" + std::to_string(server_->port()) + "\r\n", 0), 0u);

  UseOtherLeaf();
  // The restarted server may have another port, so the URL is built anew. The address must be set
  // again too, because the first Send left the old port in it. StartServer has also restored the
  // mapping, but its rules are for ports 443 and 80.
  request.url = Url(L"https://service.test:" + std::to_wstring(server_->port()) + L"/V1/MD");
  request.serverAddress = L"127.0.0.1";
  auto body = std::make_shared<PatternStream>(3, 3);
  request.body = body;
  EXPECT_EQ(WinHttpErrorOf([&] { Send(request); }).code(), 12038);
  EXPECT_EQ(body->reads, 0);
}

// An `openssl s_server` that speaks only one protocol version; answers "HTTP/1.0 200 ok" pages.
class OpenSslServer {
 public:
  // Security level 0 lets OpenSSL offer the old version at all. With "-naccept 1" the process
  // serves a single connection, so each request needs a new instance.
  OpenSslServer(const test::test_certificates& certificates, const char* version)
      : port_(test::free_loopback_port()),
        process_({"openssl", "s_server", version, "-cipher", "DEFAULT@SECLEVEL=0", "-cert", certificates.leaf, "-key",
                  certificates.leaf_key, "-accept", "127.0.0.1:" + std::to_string(port_), "-www", "-naccept", "1"},
                 "ACCEPT") {}
  bool started() const { return process_.started(); }
  int port() const { return port_; }

 private:
  // Must stay declared before process_: members are initialised in this order and the process's
  // arguments contain the port.
  int port_;
  test::loopback_process process_;
};

TEST_F(MessageHandlerTls, OldProtocolOnlyServerIsRefused) {
  // OpenSSL's own default security level already refuses TLS 1.1; a permissive system
  // configuration (read when the library starts, so only in a process of its own, as ctest runs
  // each case) shows that the client's own minimum is what refuses it.
  test::env_scope permissive(
      "OPENSSL_CONF",
      test::write_file(test::sandbox_path("openssl.cnf"),
                       "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                       "system_default = system_default_sect\n[system_default_sect]\n"
                       "CipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n"));
  for (const auto& [version, refused] : {std::pair{"-tls1_1", true}, std::pair{"-tls1_2", false}}) {
    SCOPED_TRACE(version);
    OpenSslServer server(certificates_, version);
    ASSERT_TRUE(server.started());
    // Points port 443 of the site at this process instead of the fixture's server, since the URL
    // names no port.
    test::env_scope mapping("QEL_CONNECT_TO", std::string("service.test:443:127.0.0.1:") + std::to_string(server.port()));
    HttpRequest request;
    request.url = Url(SiteUrl("/"));
    request.method = HttpRequest::Get;
    request.responseSink = std::make_shared<CollectingSink>();
    if (refused) {
      EXPECT_EQ(WinHttpErrorOf([&] { Send(request); }).code(), 12157);
    } else {
      EXPECT_EQ(Send(request).status, 200u);  // the same server with TLS 1.2 is fine
    }
  }
}

}  // namespace
}  // namespace qel::net
