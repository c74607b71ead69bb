/*
 * Builds the metadata request's body and turns the service's answer into a submit::Response, from
 * which the upload's path and address are derived. MetadataRequestBody copies the identity and the
 * other fields first and serializes last, because the digest covers all of them.
 * ReadMetadataAnswer has to run before UploadPath and UploadServerAddress, which only read the
 * response it filled. CheckStatus stands apart and looks at nothing but the status and reason it
 * is given.
 */
#include "rw/submit_messages.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "RWSubmit.pb.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "rw/submit_request.h"

namespace qel::rw {
namespace {

// High half first, so the bytes 0A FF give "0aff". The unsigned loop variable keeps a byte of 80
// or more from becoming a negative index.
std::string lower_hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

// Empty strings and zero numbers leave their fields absent instead of present and empty.
void fill_identity(const ClientIdentity& from, Identity& to) {
  if (!from.guid.empty()) to.set_guid(from.guid);
  if (!from.accountUid.empty()) to.set_account_uid(from.accountUid);
  if (!from.hardwareId.empty()) to.set_hardware_id(std::string(from.hardwareId.begin(), from.hardwareId.end()));
  set_edition(to, from.edition);
  set_program_version(to, from.programVersion);
}

// The resolution is the wire value plus one: SEND is 2 on the wire and becomes 3, which keeps 0
// free for "no decision".
void fill_from_resolution(const RwPlainDataResolution& resolution, submit::Response& response) {
  // The parser keeps an enumeration value outside the set as an unknown field, so `type` is then
  // absent and the resolution stays 0.
  if (resolution.has_type()) response.resolution = static_cast<std::uint8_t>(resolution.type() + 1);
  if (resolution.has_unnamed_4()) response.firstNumber = resolution.unnamed_4();
  // A sent -1 and an absent field look the same afterwards.
  response.secondNumber = resolution.has_unnamed_5() ? resolution.unnamed_5() : -1;
  if (resolution.has_data_id()) response.dataId = lower_hex(resolution.data_id());
  if (resolution.has_server_address()) {
    const std::string& server = resolution.server_address();
    // Checked before the loop, which reads exactly four bytes.
    if (server.size() != 4) throw std::runtime_error("Server field length mismatch. Expecting 4 byte IPv4 address.");
    for (std::size_t i = 0; i < 4; ++i) response.serverAddress[i] = static_cast<std::uint8_t>(server[i]);
  }
}

}  // namespace

std::string MetadataRequestBody(std::uint32_t client_id, const ClientIdentity& identity, std::int64_t timestamp,
                                std::span<const std::uint8_t> metadata) {
  RwRequest request;
  fill_identity(identity, *request.mutable_identity());
  // Setting a zero still marks the field as present, so it is written as 20 00.
  request.set_unnamed_4(0);
  request.set_client_id(static_cast<std::int32_t>(client_id));
  request.set_timestamp(timestamp);
  request.set_payload_metadata(std::string(metadata.begin(), metadata.end()));
  request.set_app_type(static_cast<std::int32_t>(identity.appType));
  return serialize_with_integrity_block(request);
}

void ReadMetadataAnswer(std::span<const std::uint8_t> answer, submit::Response& response) {
  response = submit::Response{};
  // The parser counts in int; an answer that large is no answer of the service's.
  if (answer.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  // Decoding goes into a local message, so whatever a failed parse has read never reaches the
  // response.
  RwResponse message;
  if (!message.ParseFromArray(answer.data(), static_cast<int>(answer.size()))) return;
  if (!message.has_resolution()) return;
  fill_from_resolution(message.resolution(), response);
  if (message.has_data()) response.data.assign(message.data().begin(), message.data().end());
}

std::string UploadPath(const submit::Response& response) { return fmt::format("V1/PD/{}", response.dataId); }

std::wstring UploadServerAddress(const submit::Response& response) {
  const auto& a = response.serverAddress;
  // Four zeros are also what an absent server field leaves behind, so one test covers both cases.
  if (a == std::array<std::uint8_t, 4>{})
    throw exceptions::error("The service asked for the body but named no server to send it to.");
  return root::to_wide(fmt::format("{:d}.{:d}.{:d}.{:d}", a[0], a[1], a[2], a[3]));
}

void CheckStatus(std::uint32_t status, const std::string& reason) {
  if (status != 200)
    throw exceptions::error(static_cast<std::int32_t>(status), "Request failed with status code: {}, reason '{}'",
                            status, reason);
}

}  // namespace qel::rw
