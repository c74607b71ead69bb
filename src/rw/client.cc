/*
 * Runs the two steps of a submission over one message handler. SubmitMetadata posts the metadata
 * and turns the collected answer into a response; the caller passes that response to SubmitData,
 * which takes the server address and upload path from it. Both check the status after sending and
 * throw on failure.
 */
#include "rw/client.h"

#include <chrono>
#include <utility>
#include <vector>

#include "net/http_headers.h"
#include "net/http_request.h"
#include "rw/buffer_stealer.h"
#include "rw/submit_messages.h"

namespace qel::rw {
namespace {

std::int64_t seconds_since_1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Copies the host alone, so port, path and query keep the defaults of a fresh Url.
net::Url https_of_host(const net::Url& url) {
  net::Url secure;
  secure.scheme = "https";
  secure.host = url.host;
  return secure;
}

// A null `host` adds no Host header here; the upload passes one.
std::shared_ptr<net::HttpHeaders> octet_stream_headers(const std::string* host) {
  auto headers = std::make_shared<net::HttpHeaders>();
  if (host) headers->Add("Host", *host);
  headers->Add("Content-Type", "application/octet-stream");
  return headers;
}

}  // namespace

Client::Client(std::uint32_t client_id, net::Url base_url, ClientIdentity identity)
    : clientId_(client_id),
      baseUrl_(base_url.scheme == "https" ? std::move(base_url) : https_of_host(base_url)),
      identity_(std::move(identity)) {}

Client::~Client() = default;

void Client::SubmitMetadata(submit::Response& response, net::Url url, std::span<const std::uint8_t> metadata) {
  url.path = "/V1/MD";
  const std::string body = MetadataRequestBody(clientId_, identity_, seconds_since_1970(), metadata);
  auto sink = std::make_shared<BufferStealer>();
  net::HttpRequest request;
  request.url = std::move(url);
  request.method = net::HttpRequest::Post;
  request.requestHeaders = octet_stream_headers(nullptr);
  request.body = std::make_shared<net::SimpleBufInputStream>(std::vector<std::uint8_t>(body.begin(), body.end()));
  // The sink is shared: the request writes into it while this function keeps its own pointer to
  // take the bytes out afterwards.
  request.responseSink = sink;
  request.responseHeaders = std::make_shared<net::HttpHeaders>();
  net::HttpResult result;
  handler_.Send(result, request);
  // Must come before the answer is read, so that the body of an error status never reaches
  // `response`.
  CheckStatus(result.status, result.reason);
  const std::vector<std::uint8_t> answer = sink->Steal();
  ReadMetadataAnswer(answer, response);
}

void Client::SubmitData(const submit::Response& response, std::shared_ptr<net::IInputStream> body) {
  net::HttpRequest request;
  // An answer without a server fails here, before any connection.
  request.serverAddress = UploadServerAddress(response);
  // The URL keeps the base host while serverAddress says where to connect, so the name that is
  // checked and the address that is dialled can differ.
  request.url = baseUrl_;
  request.url.path = UploadPath(response);
  request.method = net::HttpRequest::Post;
  request.requestHeaders = octet_stream_headers(&baseUrl_.host);
  request.body = std::move(body);
  // No sink is set for the upload: the status decides, and an answer body is not collected.
  net::HttpResult result;
  handler_.Send(result, request);
  CheckStatus(result.status, result.reason);
}

}  // namespace qel::rw
