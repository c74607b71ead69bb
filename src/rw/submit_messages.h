// The two messages of the metadata request: the request body the client sends, and the
// service's decision read from its answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "rw/identity.h"
#include "rw/response.h"

namespace qel::rw {

// The RwRequest around the payload metadata (`timestamp` in seconds since 1970-01-01 UTC),
// serialized behind its SHA-1 integrity block.
std::string MetadataRequestBody(std::uint32_t client_id, const ClientIdentity& identity, std::int64_t timestamp,
                                std::span<const std::uint8_t> metadata);

// Resets `response` and fills it from the answer's bytes. An answer that does not parse carries
// no decision: the response stays reset (resolution 0), whatever was decoded before the damage.
// A server field that is not 4 bytes throws std::runtime_error (the response is then reset and
// partly filled).
void ReadMetadataAnswer(std::span<const std::uint8_t> answer, submit::Response& response);

// The upload's request target "V1/PD/<data id>".
std::string UploadPath(const submit::Response& response);

// The answered server as dotted text. An answer without a server (0.0.0.0, which on this system
// would be the machine itself) throws qel::exceptions::error.
std::wstring UploadServerAddress(const submit::Response& response);

// Any status but 200 throws qel::exceptions::error with the status as its code.
void CheckStatus(std::uint32_t status, const std::string& reason);

}  // namespace qel::rw
