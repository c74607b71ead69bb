// The service's answer to the metadata request, as the submission client hands it over.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::rw {
namespace submit {

// The service's answer to the metadata request.
struct Response {
  std::vector<std::uint8_t> data;
  std::uint8_t resolution = 0;                  // 0 none, 1 not wanted, 2 postpone, 3 send the body now
  std::string dataId;                           // lower-case hexadecimal
  std::array<std::uint8_t, 4> serverAddress{};  // IPv4, network order
  std::int64_t firstNumber = 0;                 // resolution field 4
  std::int64_t secondNumber = 0;                // resolution field 5; -1 when only it is absent
};

}  // namespace submit

}  // namespace qel::rw
