// Terminal Services session queries. A session is the kernel's audit login session
// (/proc/<pid>/sessionid, see ProcessIdToSessionId), which systemd-logind numbers alike.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

enum WTS_INFO_CLASS : int { WTSConnectState = 8 };
enum WTS_CONNECTSTATE_CLASS : int { WTSActive = 0, WTSDisconnected = 4 };

// WTSConnectState of the current server only (anything else 87): a 4-byte
// WTS_CONNECTSTATE_CLASS in memory for WTSFreeMemory. A session is active when systemd-logind's
// record of it (/run/systemd/sessions/<id>) says "STATE=active", disconnected in any other state;
// session 0 (processes outside any login session, as Windows runs its services) is disconnected;
// a session without a readable record is 87.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session_id, WTS_INFO_CLASS info, wchar_t** buffer, DWORD* bytes);
void WTSFreeMemory(void* memory);

}  // namespace qel::platform
