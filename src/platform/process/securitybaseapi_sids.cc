/*
 * Maps Unix user ids to SIDs and back, and implements the public calls that allocate, free and
 * compare SIDs. user_sid and uid_of_sid are inverses: uid 0 is S-1-5-18, and uid 1000 is
 * S-1-22-1-1000. The helpers in detail work on SID values, while AllocateAndInitializeSid and
 * EqualSid take pointers, refuse null ones and report through the last error.
 */
#include "platform/securitybaseapi.h"

#include <cstdlib>
#include <cstring>

#include "platform/detail/posix.h"
#include "platform/process/tokens.h"
#include "platform/errhandlingapi.h"

namespace qel::platform {
namespace detail {
namespace {

// Unix users keep their uid under authority 22 (S-1-22-1-<uid>), as the registry's user hive
// is named.
constexpr SID_IDENTIFIER_AUTHORITY kUnixUserAuthority = {{0, 0, 0, 0, 0, 22}};
constexpr DWORD kUnixUsers = 1;

bool same_authority(const SID& sid, const SID_IDENTIFIER_AUTHORITY& authority) {
  return std::memcmp(sid.IdentifierAuthority.Value, authority.Value, sizeof(authority.Value)) == 0;
}

}  // namespace

// The list must fit the SubAuthority array; its length becomes SubAuthorityCount, and the entries
// after it stay zero.
SID well_known_sid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> sub_authorities) {
  SID sid{};
  sid.Revision = SID_REVISION;
  sid.IdentifierAuthority = authority;
  for (DWORD value : sub_authorities) sid.SubAuthority[sid.SubAuthorityCount++] = value;
  return sid;
}

SID user_sid(uid_t uid) {
  if (uid == 0) return well_known_sid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  return well_known_sid(kUnixUserAuthority, {kUnixUsers, static_cast<DWORD>(uid)});
}

std::optional<uid_t> uid_of_sid(const SID& sid) {
  if (sid.Revision != SID_REVISION) return std::nullopt;
  if (same_authority(sid, SECURITY_NT_AUTHORITY) && sid.SubAuthorityCount == 1 &&
      sid.SubAuthority[0] == SECURITY_LOCAL_SYSTEM_RID)
    return 0;
  if (!same_authority(sid, kUnixUserAuthority) || sid.SubAuthorityCount != 2 || sid.SubAuthority[0] != kUnixUsers)
    return std::nullopt;
  if (sid.SubAuthority[1] == 0) return std::nullopt;  // root is S-1-5-18 only
  return static_cast<uid_t>(sid.SubAuthority[1]);
}

// Counts only the bytes in use: 8 for revision, count and authority, then 4 per sub-authority, so
// S-1-5-18 takes 12 and S-1-22-1-1000 takes 16.
DWORD sid_length(const SID& sid) { return 8 + 4 * static_cast<DWORD>(sid.SubAuthorityCount); }

bool equal_sids(const SID& left, const SID& right) {
  // The counts must match before memcmp uses one of them as its length; entries past the count
  // play no part.
  return left.Revision == right.Revision && left.SubAuthorityCount == right.SubAuthorityCount &&
         same_authority(left, right.IdentifierAuthority) &&
         std::memcmp(left.SubAuthority, right.SubAuthority, 4 * left.SubAuthorityCount) == 0;
}

}  // namespace detail

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || count > 8) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const DWORD values[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // FreeSid releases this with free, so the memory has to come from the C allocator.
  auto* result = static_cast<SID*>(std::calloc(1, sizeof(SID)));
  if (result == nullptr) return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY);
  result->Revision = SID_REVISION;
  result->SubAuthorityCount = count;
  result->IdentifierAuthority = *authority;
  std::memcpy(result->SubAuthority, values, 4 * count);
  *sid = result;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL EqualSid(PSID left, PSID right) {
  if (left == nullptr || right == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Clearing the last error lets a caller tell FALSE for unequal SIDs from FALSE for a null
  // argument.
  SetLastError(ERROR_SUCCESS);
  return detail::equal_sids(*static_cast<const SID*>(left), *static_cast<const SID*>(right)) ? TRUE : FALSE;
}

}  // namespace qel::platform
