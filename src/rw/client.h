// PROVISIONAL: the part of the submission client that the packer calls. The submission client
// proper (its identity, base address, HTTP handler and metadata request) fills in this header;
// until then `Client` is an interface whose upload a test client implements.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/streams.h"

namespace qel::rw {
namespace submit {

// The service's answer to the metadata request.
struct Response {
  std::vector<std::uint8_t> data;
  std::uint8_t resolution = 0;                  // 0 none, 1 not wanted, 2 postpone, 3 send the body now
  std::string dataId;                           // lower-case hexadecimal
  std::array<std::uint8_t, 4> serverAddress{};  // IPv4, network order
  std::int64_t firstNumber = 0;
  std::int64_t secondNumber = 0;
};

}  // namespace submit

// The submission client of one payload.
class Client {
 public:
  virtual ~Client() = default;

  // Uploads `body` (POST "V1/PD/{data id}" to the answered server, chunked because its size is
  // unknown), reading it to its end; throws on any failure. Exceptions of the body pass through.
  virtual void SubmitData(const submit::Response& response, std::shared_ptr<net::IInputStream> body) = 0;
};

}  // namespace qel::rw
