// The submission client of one payload: the metadata request that asks the service what to do
// with the payload, and the body upload to the server the service names. Every failure is an
// exception; nothing is retried within a run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "net/message_handler.h"
#include "net/streams.h"
#include "net/url.h"
#include "rw/client_url.h"
#include "rw/identity.h"
#include "rw/response.h"

namespace qel::rw {

class Client {
 public:
  // A base URL whose scheme is not exactly "https" becomes https of the same host, with port 0
  // and no path or query.
  Client(std::uint32_t client_id, net::Url base_url, ClientIdentity identity);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs the metadata request to "/V1/MD" of `url` (its query kept) and fills `response` from
  // the answer. A status other than 200 throws qel::exceptions::error with the status as code;
  // transport failures throw the HTTP layer's errors. In both cases `response` is unchanged.
  void SubmitMetadata(submit::Response& response, net::Url url, std::span<const std::uint8_t> metadata);

  // Uploads `body` (POST "V1/PD/<data id>", chunked when its size is unknown) to the server of
  // the answer, with "Host" and the certificate check naming the base host; reads the body to its
  // end. Throws on any failure, including a status other than 200 and an answer that names no
  // server. Exceptions of the body pass through.
  virtual void SubmitData(const submit::Response& response, std::shared_ptr<net::IInputStream> body);

  std::uint32_t ClientId() const { return clientId_; }
  const net::Url& BaseUrl() const { return baseUrl_; }
  const ClientIdentity& Identity() const { return identity_; }

 protected:
  // For doubles of the upload that never reach a service.
  Client() = default;

 private:
  std::uint32_t clientId_ = 0;
  net::Url baseUrl_;
  ClientIdentity identity_;
  net::WinHttpSyncMessageHandler handler_;
};

}  // namespace qel::rw
