// Test values of the submission client's tests: an identity with every field set and byte views
// of text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "rw/identity.h"

namespace qel::rw::testing {

inline std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Sent as guid "{5E0A}", account_uid "uid-1", edition 04 03 02 01, program_version C9 09 03 0A,
// hardware_id 32 times AB and app_type 2; the account user id is never sent.
inline ClientIdentity full_identity() {
  ClientIdentity identity;
  identity.guid = "{5E0A}";
  identity.accountUid = "uid-1";
  identity.accountUserId = "user-1";
  identity.hardwareId.assign(32, 0xAB);
  identity.edition = 0x01020304;
  identity.programVersion = 0x0A0309C9;
  identity.appType = 2;
  return identity;
}

}  // namespace qel::rw::testing
