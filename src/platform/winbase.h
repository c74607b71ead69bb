// Account and privilege-name look-ups of the security functions (see securitybaseapi.h).
#pragma once

#include "platform/windef.h"
#include "platform/winnt.h"

namespace qel::platform {

// Local look-ups only (a system name gives 50). A user SID maps to its uid: the name from the
// user database (getpwuid_r), the domain is the host name. Other SIDs, and uids without an
// account, are 1332. Lengths in characters: on 122 they hold the sizes needed with terminator,
// on success the lengths copied without it.
BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, DWORD* name_length, LPWSTR domain,
                       DWORD* domain_length, SID_NAME_USE* use);
// The LUID of a privilege name (case-insensitive); 1313 for a name the layer does not know.
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid);

}  // namespace qel::platform
