// What the submission client puts into its metadata request beyond plain field writes: the
// integrity block and the little-endian number fields of the identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "RWSubmit.pb.h"

namespace qel::rw {

// Field 1 with its sub-message around a 20-byte digest: 0A 16 0A 14 and the digest.
inline constexpr std::size_t integrity_block_size = 24;

// The request body: sets field 1 to the SHA-1 of the request serialized without field 1 and
// serializes again, so the body is the integrity block followed, unchanged, by the hashed bytes.
std::string serialize_with_integrity_block(RwRequest& request);

// The receiver's check: the body starts with an integrity block whose digest is the SHA-1 of the
// bytes after it.
bool integrity_block_matches(std::string_view body);

// Identity fields 9 and 10: the 4 bytes of the value, least significant first; 0 leaves the
// field absent (0xFFFFFFFF, an unreadable version, is sent as it is).
void set_edition(Identity& identity, std::uint32_t edition);
void set_program_version(Identity& identity, std::uint32_t version);

}  // namespace qel::rw
