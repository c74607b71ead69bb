// PROVISIONAL: the part of the submission client that the packer calls. The submission client
// proper (its identity, base address, HTTP handler and metadata request) fills in this header;
// until then `Client` is an interface whose upload a test client implements.
#pragma once

#include <memory>

#include "net/streams.h"
#include "rw/response.h"

namespace qel::rw {
// The submission client of one payload.
class Client {
 public:
  virtual ~Client() = default;

  // Uploads `body` (POST "V1/PD/{data id}" to the answered server, chunked because its size is
  // unknown), reading it to its end; throws on any failure. Exceptions of the body pass through.
  virtual void SubmitData(const submit::Response& response, std::shared_ptr<net::IInputStream> body) = 0;
};

}  // namespace qel::rw
