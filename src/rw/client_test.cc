/*
 * Drives the client against local servers: a scripted submission service for whole dialogues and a
 * loopback server for oversized answers. The dialogue tests call start() first, which makes
 * certificates, launches the service and redirects the base host through the environment; the
 * client made afterwards connects to it over TLS. Recorded requests are then compared with what
 * was sent, and the response with the scripted answer. Several failure tests put marker values
 * into the response beforehand to see that it stays untouched. The last two tests need no server
 * and check how base URLs are normalised and looked up.
 */
#include "rw/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "env_scope.h"
#include "expect_error.h"
#include "loopback_server.h"
#include "net/testing/loopback_fixture.h"
#include "net/testing/short_timeouts.h"
#include "net/winhttp_exception.h"
#include "rw/buffer_stealer.h"
#include "rw/client_url.h"
#include "rw/testing/samples.h"
#include "sandbox.h"
#include "settings/testing/settings_double.h"
#include "submission_service.h"

namespace qel::rw {
namespace {

// The .invalid domain is reserved and does not resolve, so the connection depends on the
// redirection that start() sets up.
const char* const kBaseHost = "submit-022.invalid";

// A body whose size is unknown, read in small pieces, as the packer's gzip stream is.
class UnknownSizeStream : public net::IInputStream {
 public:
  explicit UnknownSizeStream(std::string bytes) : bytes_(std::move(bytes)) {}
  // With no size to announce, the client has to send the body chunked, which the first dialogue
  // test checks.
  std::uint64_t Size() override { return unknown; }
  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t capacity) override {
    // The smallest of the buffer, the bytes left and 4096. With a large buffer, 10000 bytes come
    // as 4096, 4096 and 1808, and the next call returns 0, the end of the stream.
    const std::uint64_t n = std::min<std::uint64_t>({capacity, bytes_.size() - position_, 4096});
    std::copy_n(bytes_.data() + position_, n, buffer);
    position_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

using testing::full_identity;
using testing::span_of;

// A server certificate of the test authority for the base host alone (no address): a check
// against the address the upload connects to would refuse it.
std::pair<std::string, std::string> host_only_certificate(const test::test_certificates& authority) {
  // The same directory in which start() has the authority made just before: the signing step below
  // reads ca.key from it.
  const std::string dir = test::sandbox_path("certs");
  const std::string key = dir + "/host.key", pem = dir + "/host.pem";
  test::write_file(dir + "/host.ext",
                   std::string("subjectAltName=DNS:") + kBaseHost + "\nextendedKeyUsage=serverAuth\n");
  int status = -1;
  // Makes a key with a signing request, then lets the authority sign it. The && joins both steps
  // into one status, so a failure of either shows in the check below.
  test::run_command(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + std::string(kBaseHost) +
          " -keyout '" + key + "' -out '" + dir + "/host.csr' 2>/dev/null" + " && openssl x509 -req -in '" + dir +
          "/host.csr' -CA '" + authority.ca + "' -CAkey '" + dir + "/ca.key' -CAcreateserial -days 2 -extfile '" + dir +
          "/host.ext' -out '" + pem + "' 2>/dev/null",
      &status);
  // EXPECT and not ASSERT, because a function that returns a value cannot use the returning form.
  EXPECT_EQ(status, 0) << "openssl";
  return {pem, key};
}

// Fixture of the dialogue tests. start() has to run before service_ is used and before a client
// sends anything, since it creates the service and sets the environment that leads the client to
// it.
class SubmissionDialogue : public ::testing::Test {
 protected:
  // Starts the service with the script and points the base host, and the address the answer
  // names, at it; the client trusts the test authority and no proxy.
  void start(const std::string& script) {
    const test::test_certificates authority = test::make_test_certificates(test::sandbox_path("certs"), {kBaseHost});
    certificate_ = host_only_certificate(authority);
    service_ = std::make_unique<test::submission_service>(script, certificate_.first, certificate_.second);
    ASSERT_TRUE(service_->started()) << "the submission service did not start";
    const std::string port = std::to_string(service_->port());
    // Both variables are set, so that OpenSSL's default certificate directory does not add
    // authorities to the test one.
    env_.set("SSL_CERT_FILE", authority.ca).set("SSL_CERT_DIR", test::sandbox_path("no-cert-dir"));
    env_.set("https_proxy", std::nullopt).set("HTTPS_PROXY", std::nullopt);
    env_.set("QEL_CONNECT_TO", std::string(kBaseHost) + ":443:127.0.0.1:" + port + ",127.0.0.1:443:127.0.0.1:" + port);
  }

  Client make_client() { return Client(22, net::Url(L"https://submit-022.invalid"), full_identity()); }

  // Sends to the client's own base URL and returns a fresh response filled from the next scripted
  // answer. Exceptions pass through to the test.
  submit::Response submit_metadata(Client& client, const std::string& metadata = "\x0A\x02md") {
    submit::Response response;
    client.SubmitMetadata(response, client.BaseUrl(), span_of(metadata));
    return response;
  }

  net::testing::short_timeouts timeouts_;
  std::pair<std::string, std::string> certificate_;  // the base host's certificate and key
  std::unique_ptr<test::submission_service> service_;
  test::env_scope env_;
};

TEST_F(SubmissionDialogue, SendThenUploadToTheAnsweredServer) {
  start(R"({"metadata": [{"action": "send", "data_id": "0aff", "server": "127.0.0.1"}]})");
  Client client = make_client();
  // The clock is read before and after the request, so the timestamp inside it can be checked as a
  // range without fixing the time.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const submit::Response response = submit_metadata(client);
  EXPECT_EQ(response.resolution, 3);
  EXPECT_EQ(response.dataId, "0aff");
  EXPECT_EQ(response.serverAddress, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

  // The request as the service received it.
  std::vector<Json::Value> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"].asString(), "/V1/MD");
  EXPECT_TRUE(requests[0]["sha1_ok"].asBool());
  EXPECT_EQ(test::submission_service::headers(requests[0], "Content-Type"),
            std::vector<std::string>{"application/octet-stream"});
  // The body starts with 4 bytes, then 20 bytes of SHA-1, then the content the digest covers, from
  // offset 24 on.
  const std::string body = service_->file("001-md.bin");
  const std::string rest = test::write_file(test::sandbox_path("md-rest.bin"), body.substr(24));
  std::string digest_hex;
  // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits and not as
  // negative numbers.
  for (unsigned char b : body.substr(4, 20)) digest_hex += fmt::format("{:02x}", b);
  // sha1sum computes the digest independently of the client. The first 40 characters are the hex
  // form of 20 bytes and leave out the newline.
  EXPECT_EQ(test::run_command("sha1sum '" + rest + "' | cut -c1-40").substr(0, 40), digest_hex);
  const std::string decoded = service_->file("001-md.txt");
  // The decoded text shows bytes as escapes, so the backslashes are doubled here. The hardware_id
  // entry has no closing quote and so checks just the first two bytes of the value.
  for (const char* field : {"guid: \"{5E0A}\"", "account_uid: \"uid-1\"", "edition: \"\\004\\003\\002\\001\"",
                            "program_version: \"\\311\\t\\003\\n\"", "hardware_id: \"\\253\\253", "unnamed_4: 0",
                            "client_id: 22", "payload_metadata: \"\\n\\002md\"", "app_type: 2"})
    EXPECT_NE(decoded.find(field), std::string::npos) << field << " in\n" << decoded;
  const std::size_t at = decoded.find("timestamp: ");
  ASSERT_NE(at, std::string::npos);
  // "timestamp: " is 11 characters long; std::stoll then stops at the first character that is not
  // a digit.
  const std::int64_t timestamp = std::stoll(decoded.substr(at + 11));
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, static_cast<std::int64_t>(std::time(nullptr)));

  // The body: a gzip member made by gzip itself, sent chunked.
  const std::string payload = test::write_file(test::sandbox_path("payload.txt"), std::string(200000, 'p') + "end");
  const std::string gzipped = test::run_command("gzip -c '" + payload + "'");
  client.SubmitData(response, std::make_shared<UnknownSizeStream>(gzipped));
  // The service's list holds both requests by now, so the upload is at index 1 and its file
  // carries the number 002.
  requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json::Value& upload = requests[1];
  EXPECT_EQ(upload["path"].asString(), "/V1/PD/0aff");
  EXPECT_EQ(upload["sni"].asString(), kBaseHost);  // TLS named the base host, not the address
  using strings = std::vector<std::string>;
  EXPECT_EQ(test::submission_service::headers(upload, "Host"), strings{kBaseHost});
  EXPECT_EQ(test::submission_service::headers(upload, "Transfer-Encoding"), strings{"chunked"});
  EXPECT_EQ(test::submission_service::headers(upload, "Content-Type"), strings{"application/octet-stream"});
  EXPECT_TRUE(upload["gzip_ok"].asBool());
  int status = -1;
  // gzip's own test proves the received file a complete member; the comparison after it proves
  // that removing the chunk framing gave back the exact bytes.
  test::run_command("gzip -t '" + service_->record() + "/002-pd.bin'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(service_->file("002-pd.bin"), gzipped);
}

// The answer names a server other than the base host: the upload reaches the service behind that
// address, still under the base host's name, and the service of the base host sees no upload.
TEST_F(SubmissionDialogue, UploadGoesToTheAnsweredServerOnly) {
  start(R"({"metadata": [{"action": "send", "data_id": "0b0c", "server": "192.0.2.7"}]})");
  // The second service shows the same certificate, valid for the base host alone. The upload
  // therefore succeeds only if the client checks that name and not the address it was given.
  test::submission_service uploads("{}", certificate_.first, certificate_.second, "upload_service");
  ASSERT_TRUE(uploads.started()) << "the second submission service did not start";
  // Replaces the mapping from start(): the base host stays with the first service and the answered
  // address goes to the second.
  env_.set("QEL_CONNECT_TO", std::string(kBaseHost) + ":443:127.0.0.1:" + std::to_string(service_->port()) +
                                 ",192.0.2.7:443:127.0.0.1:" + std::to_string(uploads.port()));
  Client client = make_client();
  const submit::Response response = submit_metadata(client);
  ASSERT_EQ(response.serverAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
  client.SubmitData(response, std::make_shared<UnknownSizeStream>("the body"));

  const std::vector<Json::Value> offers = service_->requests();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["path"].asString(), "/V1/MD");
  const std::vector<Json::Value> bodies = uploads.requests();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["path"].asString(), "/V1/PD/0b0c");
  EXPECT_EQ(test::submission_service::headers(bodies[0], "Host"), std::vector<std::string>{kBaseHost});
  // Each service numbers its own requests, so the upload is 001 here although it is the second
  // request of the dialogue.
  EXPECT_EQ(uploads.file("001-pd.bin"), "the body");
}

// Only 200 is a success: another 2xx status of the metadata request fails it like an error.
TEST_F(SubmissionDialogue, OtherSuccessStatusesFailTheRequest) {
  // Scripted answers are used up in order, one for each request: the two metadata entries serve
  // the two turns of the loop.
  start(R"({"metadata": [{"action": "status", "status": 201, "reason": "Created"},
                         {"action": "status", "status": 204, "reason": "No Content"}],
            "upload": [{"action": "status", "status": 202, "reason": "Accepted"}]})");
  Client client = make_client();
  submit::Response response;
  // A marker that differs from the 0 of a fresh response, so that a reset would be noticed as well
  // as an overwrite.
  response.resolution = 2;
  for (const char* text : {"Request failed with status code: 201, reason 'Created'",
                           "Request failed with status code: 204, reason 'No Content'"}) {
    const exceptions::error e = test::error_of([&] { client.SubmitMetadata(response, client.BaseUrl(), {}); });
    EXPECT_STREQ(e.what(), text);
    EXPECT_EQ(response.resolution, 2) << "unchanged";
  }
  // Filled in by hand as a send answer would be, so that the upload gets past its address check
  // and meets the 202.
  response.resolution = 3;
  response.dataId = "0aff";
  response.serverAddress = {127, 0, 0, 1};
  const exceptions::error e =
      test::error_of([&] { client.SubmitData(response, std::make_shared<UnknownSizeStream>("body")); });
  EXPECT_EQ(e.code(), 202);
}

TEST_F(SubmissionDialogue, DecisionsOfTheService) {
  // One client makes six requests and each takes the next action, so the expectations below have
  // to stay in the order of the script.
  start(R"({"metadata": [{"action": "not_wanted"}, {"action": "postpone"}, {"action": "unknown"},
                         {"action": "raw", "hex": "12020805"}, {"action": "garbage"},
                         {"action": "raw", "hex": "120608021a020aff"}]})");
  Client client = make_client();
  // The values seen by callers are 1 for not wanted, 2 for postpone and 3 for send; 0 means that
  // the answer held no usable decision.
  EXPECT_EQ(submit_metadata(client).resolution, 1);
  EXPECT_EQ(submit_metadata(client).resolution, 2);
  EXPECT_EQ(submit_metadata(client).resolution, 0);           // no resolution in the answer
  EXPECT_EQ(submit_metadata(client).resolution, 0);           // an enumeration value outside the set
  EXPECT_EQ(submit_metadata(client).resolution, 0);           // an answer that does not parse
  EXPECT_THROW(submit_metadata(client), std::runtime_error);  // a 2-byte server field
}

TEST_F(SubmissionDialogue, ServerFieldOfSixteenBytesIsRejected) {
  // The field has 16 bytes, the length of an IPv6 address. It must be refused, not cut to its
  // first four bytes.
  start(R"({"metadata": [{"action": "send", "server_hex": "20010db8000000000000000000000001"}]})");
  Client client = make_client();
  submit::Response response;
  try {
    client.SubmitMetadata(response, client.BaseUrl(), {});
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Server field length mismatch. Expecting 4 byte IPv4 address.");
  }
}

// The status becomes the code of the exception and the reason phrase goes into its text, while
// both marker fields of the response keep their values.
TEST_F(SubmissionDialogue, StatusOtherThanOkThrowsAndLeavesTheResponse) {
  start(R"({"metadata": [{"action": "status", "status": 404, "reason": "Not Found"}]})");
  Client client = make_client();
  submit::Response response;
  response.resolution = 2;
  response.dataId = "kept";
  const exceptions::error e = test::error_of([&] { client.SubmitMetadata(response, client.BaseUrl(), {}); });
  EXPECT_EQ(e.code(), 404);
  EXPECT_STREQ(e.what(), "Request failed with status code: 404, reason 'Not Found'");
  EXPECT_EQ(response.resolution, 2);
  EXPECT_EQ(response.dataId, "kept");
}

// The answer asks for the body and gives a data id but no server. Reading it succeeds with an
// address of four zeros; the refusal comes later, when SubmitData looks for the address.
TEST_F(SubmissionDialogue, SendWithoutServerFailsBeforeConnecting) {
  start(R"({"metadata": [{"action": "raw", "hex": "1206080212020aff"}]})");
  Client client = make_client();
  const submit::Response response = submit_metadata(client);
  // Stops the test if the answer was not read as a send, since the upload error below would then
  // say nothing about the missing server.
  ASSERT_EQ(response.resolution, 3);
  EXPECT_EQ(response.serverAddress, (std::array<std::uint8_t, 4>{}));
  const exceptions::error e =
      test::error_of([&] { client.SubmitData(response, std::make_shared<UnknownSizeStream>("x")); });
  EXPECT_STREQ(e.what(), "The service asked for the body but named no server to send it to.");
  EXPECT_EQ(service_->requests().size(), 1u);  // no upload reached the service
}

TEST_F(SubmissionDialogue, FailedUploadAndCutConnection) {
  start(R"({"metadata": [{"action": "send"}, {"action": "reset"}],
            "upload": [{"action": "status", "status": 500, "reason": "Internal Server Error"}]})");
  Client client = make_client();
  const submit::Response response = submit_metadata(client);
  const exceptions::error e =
      test::error_of([&] { client.SubmitData(response, std::make_shared<UnknownSizeStream>("body")); });
  EXPECT_EQ(e.code(), 500);
  submit::Response untouched;
  // The connection is cut before a status arrives, so the error is the HTTP layer's own and not
  // one that carries a status code.
  EXPECT_THROW(client.SubmitMetadata(untouched, client.BaseUrl(), {}), net::WinHttpException);
  EXPECT_EQ(untouched.resolution, 0);
}

// Hostile answers to the metadata request, from the plain HTTP test server: the answer is a
// small message, and a body beyond 16 MiB, announced or received, fails the request.
class HostileAnswer : public net::testing::LoopbackTest {
 protected:
  // The error of one metadata request against the script's answer, or none.
  std::optional<net::WinHttpException> ErrorOf(const std::string& answer) {
    // `answer` is one JSON object, wrapped here as the single entry of the response list.
    server_->set_script(R"({"responses": [)" + answer + "]}");
    Client client(22, net::Url(SiteUrl("")), full_identity());
    submit::Response response;
    response.resolution = 2;
    // Only the HTTP layer's exception is turned into a result; another type leaves the function
    // and fails the test.
    try {
      client.SubmitMetadata(response, client.BaseUrl(), span_of("\x0A\x02md"));
    } catch (const net::WinHttpException& e) {
      // The sink throws while the body is still being received, so the answer is never parsed and
      // the marker must remain.
      EXPECT_EQ(response.resolution, 2) << "the response changed on a failure";
      return e;
    }
    return std::nullopt;
  }

  // Returns void because ASSERT_TRUE needs it, and asserts a value before the optional is
  // dereferenced below.
  static void ExpectTooLarge(const std::optional<net::WinHttpException>& error) {
    ASSERT_TRUE(error.has_value()) << "the request succeeded";
    EXPECT_EQ(error->code(), 12152);
    // A search from the end limited to position 0 is a prefix test, so text that follows the
    // sentence does not matter. 16777216 is 16 << 20, the default limit.
    EXPECT_EQ(std::string(error->what()).rfind("The service's answer is larger than 16777216 bytes.", 0), 0u)
        << error->what();
  }
};

TEST_F(HostileAnswer, BodiesBeyondTheBoundFail) {
  // The two sizes lie one byte apart, 16777216 and 16777217, and so pin the exact edge: the sink
  // refuses what is greater than the limit, not what equals it.
  const std::string limit = std::to_string(BufferStealer::answer_limit);
  const std::string beyond = std::to_string(BufferStealer::answer_limit + 1);
  struct Case {
    const char* name;
    std::string answer;
    bool fails;
  };
  // Some rows announce their size and others reveal it only as bytes arrive, so both Reserve and
  // Write have to hold the bound. The row with length 2^63 sends two bytes and ends; it must fail
  // as too large, not as a body cut short.
  const Case cases[] = {
      {"announced and sent beyond the bound", R"({"body_size": )" + beyond + "}", true},
      {"sent beyond the bound until the connection ends", R"({"body_size": )" + beyond + R"(, "framing": "close"})",
       true},
      {"chunks beyond the bound", R"({"body_size": )" + beyond + R"(, "framing": "chunked"})", true},
      {"announced far beyond and cut", R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nab"})",
       true},
      {"exactly the bound", R"({"body_size": )" + limit + R"(, "framing": "close"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = ErrorOf(c.answer);
    if (c.fails) {
      ExpectTooLarge(error);
    } else {
      // The streamed text is evaluated only when the expectation fails, so `error` is not
      // dereferenced while it is empty.
      EXPECT_FALSE(error.has_value()) << error->what();
    }
  }
}

// Answers without end: the request fails once the bound is passed, whatever the framing.
TEST_F(HostileAnswer, EndlessBodiesFailAtTheBound) {
  // The second entry opens one chunk of enormous size that never completes, so the bound has to
  // act on the bytes inside a chunk and not wait for its end. The third has no length at all, and
  // the fourth announces 2^63 bytes.
  const char* const cases[] = {
      R"({"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "endless": "chunked"})",
      R"({"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n", "endless": "bytes"})",
      R"({"raw": "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "endless": "bytes"})",
      R"({"raw": "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", "endless": "bytes"})",
  };
  for (const char* answer : cases) {
    // The script text itself serves as the label, since these cases have no names.
    SCOPED_TRACE(answer);
    ExpectTooLarge(ErrorOf(answer));
  }
}

TEST(Client, NonHttpsBaseBecomesHttpsOfTheSameHost) {
  // Of this URL the host alone survives: port 8080, the path and the query are dropped along with
  // the http scheme.
  const Client client(1, net::Url(L"http://one.invalid:8080/some/path?q=1"), {});
  EXPECT_EQ(client.BaseUrl().scheme, "https");
  EXPECT_EQ(client.BaseUrl().host, "one.invalid");
  EXPECT_EQ(client.BaseUrl().port, 0);
  EXPECT_EQ(client.BaseUrl().path, "");
  EXPECT_EQ(client.BaseUrl().query, "");
  // A base that is already https is taken whole, with its port and path.
  const Client kept(1, net::Url(L"https://two.invalid:8443/p?q"), {});
  EXPECT_EQ(kept.BaseUrl().port, 8443);
  EXPECT_EQ(kept.BaseUrl().path, "/p");
}

TEST(GetClientUrl, TableSettingAndUnknownId) {
  // The settings double stays reachable through this pointer after it is installed, so the test
  // can change settings between lookups.
  auto settings = std::make_shared<settings::testing::SettingsDouble>();
  settings::testing::ScopedSettingsModule scope(settings);
  const net::Url one = GetClientUrl(1);
  EXPECT_EQ(one.scheme, "https");
  // Compared with the table's own entry, so the test does not repeat the host.
  EXPECT_EQ(one.host, BuiltInClientUrl(1)->host);
  EXPECT_EQ(one.path, "");
  // Ids 22 and 25 lead to the same host.
  EXPECT_EQ(GetClientUrl(25).host, GetClientUrl(22).host);
  // Id 3 has no table entry and no setting yet; the lookup throws instead of returning an empty
  // URL.
  const exceptions::error e = test::error_of([] { GetClientUrl(3); });
  EXPECT_STREQ(e.what(), "Returnwire client 3 does not have an url defined.");

  // The setting's name ends in the client id padded to three digits. The lookup returns the URL as
  // it was set, http and port included; the change to https happens in the Client constructor.
  settings->Set(L"wzcfg://settings/Returnwire/bexal_returnwire_003", L"http://three.invalid:8080/a?b=c");
  const net::Url three = GetClientUrl(3);
  EXPECT_EQ(three.scheme, "http");
  EXPECT_EQ(three.port, 8080);
  EXPECT_EQ(three.path, "/a");
  // A setting that is present but is not a URL is an error with code 87, ERROR_INVALID_PARAMETER,
  // and is not treated as missing.
  settings->Set(L"wzcfg://settings/Returnwire/bexal_returnwire_003", L"no url");
  EXPECT_EQ(test::error_of([] { GetClientUrl(3); }).code(), 87);
}

}  // namespace
}  // namespace qel::rw
