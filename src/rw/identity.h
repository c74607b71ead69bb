// Who submits: the identity that every metadata request of one client carries, assembled from
// the installation, the settings and the hardware.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::rw {

struct ClientIdentity {
  std::string guid;                      // the caller's GUID, else the install GUID (UTF-8)
  std::string accountUid;                // "wzcfg://settings/Common/AccountUID" (UTF-8)
  std::string accountUserId;             // "wzcfg://settings/Common/AccountUserID" (UTF-8), not sent
  std::vector<std::uint8_t> hardwareId;  // the 32-byte hardware identifier (zeros when unknown)
  std::uint32_t edition = 0;             // the installation's edition, else 0
  std::uint32_t programVersion = 0;      // the running program version, else all bits set
  std::uint32_t appType = 0;             // 1 "Beta", 2 "Internal", else 0 (config.def VersionType)
};

// Assembles the identity into `identity`. Never throws for a missing source: each one that fails
// (an exception of the installation queries included) is logged and leaves its field at the
// default above.
void InitBexalIdentity(ClientIdentity& identity, std::string guid);

}  // namespace qel::rw
