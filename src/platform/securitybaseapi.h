// SIDs, token queries, group membership, self-impersonation and privilege changes. Tokens stand
// for Linux identities: the user is the effective uid (root is LocalSystem, S-1-5-18; another
// uid is S-1-22-1-<uid>), the groups are Everyone, Users and, for root and the members
// of the administrators group (QEL_ADMIN_GROUP), Administrators; privileges are held per
// capability (or QEL_PRIVILEGES). There are no access checks against objects.
#pragma once

#include "platform/windef.h"
#include "platform/winnt.h"

namespace qel::platform {

// Up to 8 sub-authorities (87 beyond); release with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
// Returns nullptr, as on Windows.
PVOID FreeSid(PSID sid);
BOOL EqualSid(PSID left, PSID right);

// TokenUser only (87 for other classes): TOKEN_USER followed by the SID. 122 with the size in
// *return_length when the buffer is too small; needs TOKEN_QUERY (5).
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID information, DWORD length,
                         DWORD* return_length);
// An impersonation token of the given level with its own privilege table; needs TOKEN_DUPLICATE.
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, HANDLE* duplicate);
// Member when the SID is the user's or one of the token's groups. The token must be an
// impersonation token (1309 for a primary token); nullptr means the thread's token or else a
// copy of the process's.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);

// Gives the calling thread a copy of the process token (its own privilege table) until
// RevertToSelf; impersonation does not change the thread's Linux credentials.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
BOOL RevertToSelf();

// Enables (SE_PRIVILEGE_ENABLED) or disables (0) privileges of the token; disable_all disables
// every held privilege. Needs TOKEN_ADJUST_PRIVILEGES (and TOKEN_QUERY for previous_state).
// previous_state receives only the privileges whose state changed (122 when it does not fit).
// A privilege the token does not hold is skipped: TRUE with last error 1300, as on Windows.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length);

}  // namespace qel::platform
