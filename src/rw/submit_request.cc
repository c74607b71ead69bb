/*
 * Puts a SHA-1 digest in front of a serialized request, checks such a digest, and stores identity
 * numbers as four raw bytes. The request is serialized twice, first without field 1 to get the
 * bytes to hash, then with it. Field 1 is written first, so the block is a fixed prefix and the
 * check can hash the remainder as it stands.
 */
#include "rw/submit_request.h"

#include <array>

#include "root/hashes/sha1.h"

namespace qel::rw {
namespace {

constexpr std::string_view integrity_block_head("\x0A\x16\x0A\x14", 4);

// Asks the byte size first, then writes exactly that many bytes.
std::string serialize(const google::protobuf::MessageLite& message) {
  // ByteSizeLong also caches the sizes that the next call relies on, so the message must not
  // change between the two.
  std::string bytes(message.ByteSizeLong(), '\0');
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes;
}

std::string sha1_bytes(std::string_view bytes) {
  const std::array<std::uint8_t, 20> digest = root::sha1_of(bytes.data(), bytes.size());
  return std::string(digest.begin(), digest.end());
}

std::string little_endian_bytes(std::uint32_t value) {
  std::string bytes(4, '\0');
  // 0x01020304 becomes 04 03 02 01 whatever the machine's byte order.
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

}  // namespace

std::string serialize_with_integrity_block(RwRequest& request) {
  request.clear_metadata();
  const std::string hashed = serialize(request);
  request.mutable_metadata()->set_sha1(sha1_bytes(hashed));
  return serialize(request);
}

bool integrity_block_matches(std::string_view body) {
  // The size test comes first so that both substr calls below stay within the body.
  if (body.size() < integrity_block_size || !body.starts_with(integrity_block_head)) return false;
  const std::string_view digest = body.substr(integrity_block_head.size(), 20);
  return digest == sha1_bytes(body.substr(integrity_block_size));
}

void set_edition(Identity& identity, std::uint32_t edition) {
  if (edition != 0) identity.set_edition(little_endian_bytes(edition));
}

void set_program_version(Identity& identity, std::uint32_t version) {
  if (version != 0) identity.set_program_version(little_endian_bytes(version));
}

}  // namespace qel::rw
