/*
 * Maps Windows privileges to Linux capabilities and lets callers look them up and switch them on
 * or off in a token. One constant table supplies the names, LUID numbers, capability bits and
 * default state. The held_privileges functions build a token's initial map from capability bits or
 * from a configured list of names. AdjustTokenPrivileges works in two steps under the token's
 * lock: it collects the changes, then applies them, so a rejected request leaves the token as it
 * was.
 */
#include "platform/securitybaseapi.h"

#include <string>
#include <vector>

#include "platform/detail/nocase.h"
#include "platform/detail/posix.h"
#include "platform/process/tokens.h"
#include "platform/errhandlingapi.h"
#include "platform/winbase.h"

namespace qel::platform {
namespace detail {
namespace {

// Marks a privilege that needs no capability. It is negative and so must be tested before the
// value is used as a shift count.
constexpr int kEveryone = -1;

// Each privilege with the capability that grants the same power on Linux.
constexpr privilege_info kPrivileges[] = {
    {L"SeLockMemoryPrivilege", 4, 14 /* CAP_IPC_LOCK */, false},
    {L"SeTcbPrivilege", 7, 21 /* CAP_SYS_ADMIN */, false},
    {L"SeSecurityPrivilege", 8, 30 /* CAP_AUDIT_CONTROL */, false},
    {L"SeTakeOwnershipPrivilege", 9, 0 /* CAP_CHOWN */, false},
    {L"SeLoadDriverPrivilege", 10, 16 /* CAP_SYS_MODULE */, false},
    {L"SeSystemtimePrivilege", 12, 25 /* CAP_SYS_TIME */, false},
    {L"SeIncreaseBasePriorityPrivilege", 14, 23 /* CAP_SYS_NICE */, false},
    {L"SeBackupPrivilege", 17, 2 /* CAP_DAC_READ_SEARCH */, false},
    {L"SeRestorePrivilege", 18, 1 /* CAP_DAC_OVERRIDE */, false},
    {L"SeShutdownPrivilege", 19, 22 /* CAP_SYS_BOOT */, false},
    {L"SeDebugPrivilege", 20, 19 /* CAP_SYS_PTRACE */, false},
    {L"SeChangeNotifyPrivilege", 23, kEveryone, true},
    {L"SeImpersonatePrivilege", 29, 7 /* CAP_SETUID */, false},
    {L"SeIncreaseWorkingSetPrivilege", 33, kEveryone, false},
    {L"SeTimeZonePrivilege", 34, 25 /* CAP_SYS_TIME */, false},
    {L"SeCreateSymbolicLinkPrivilege", 35, kEveryone, false},
};

// A privilege can be held and still be disabled: without the default flag it starts at 0 and has
// to be enabled by AdjustTokenPrivileges.
DWORD initial_attributes(const privilege_info& privilege) {
  return privilege.enabled_by_default ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0;
}

const privilege_info* find_privilege(const LUID& luid) {
  // The table's numbers fill the low part alone, so a nonzero high part cannot name a known
  // privilege.
  if (luid.HighPart != 0) return nullptr;
  for (const auto& p : kPrivileges)
    if (p.luid == luid.LowPart) return &p;
  return nullptr;
}

// The changes a request makes: LUID -> new attributes. False with 87 for attributes other than
// enable/disable (removing a privilege is not supported).
bool requested_changes(token_state& state, BOOL disable_all, const TOKEN_PRIVILEGES* request,
                       std::map<DWORD, DWORD>& changes, bool& not_all_assigned) {
  // The request is not looked at in this case and may be null. Privileges that are already
  // disabled are left out, so they do not appear in the previous state either.
  if (disable_all) {
    for (const auto& [luid, attributes] : state.privileges)
      if (attributes & SE_PRIVILEGE_ENABLED) changes[luid] = attributes & ~SE_PRIVILEGE_ENABLED;
    return true;
  }
  const LUID_AND_ATTRIBUTES* entries = request->Privileges;  // the caller sized it for PrivilegeCount
  for (DWORD i = 0; i < request->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = entries[i];
    // Changes are merely collected here, so one bad entry anywhere in the request rejects all of
    // it before the token is touched.
    if ((entry.Attributes & ~SE_PRIVILEGE_ENABLED) != 0) return fail_with(ERROR_INVALID_PARAMETER), false;
    const privilege_info* known = find_privilege(entry.Luid);
    auto held = known ? state.privileges.find(known->luid) : state.privileges.end();
    // An unknown LUID and a known privilege the token lacks are treated alike: noted for the
    // caller, while the remaining entries still take effect.
    if (held == state.privileges.end()) {
      not_all_assigned = true;
      continue;
    }
    // The enabled bit is replaced and the others kept. With enabled as 2 and enabled-by-default as
    // 1, disabling a held 3 gives 1, and enabling it again gives 3.
    const DWORD wanted = (held->second & ~SE_PRIVILEGE_ENABLED) | entry.Attributes;
    if (wanted != held->second) changes[held->first] = wanted;
  }
  return true;
}

}  // namespace

// The result points into the constant table, so it stays valid and must not be freed; null means
// the name is unknown.
const privilege_info* find_privilege(std::wstring_view name) {
  for (const auto& p : kPrivileges)
    if (equal_no_case(p.name, name)) return &p;
  return nullptr;
}

// With just bit 19 set (0x80000) the map holds 20 for that capability plus 23, 33 and 35, which
// need none; of these, 23 alone starts enabled.
std::map<DWORD, DWORD> held_privileges(unsigned long long capabilities) {
  std::map<DWORD, DWORD> held;
  for (const auto& p : kPrivileges)
    if (p.capability == kEveryone || (capabilities >> p.capability) & 1) held[p.luid] = initial_attributes(p);
  return held;
}

// Nothing is added beyond the names listed, not even privileges that need no capability. Unknown
// and empty items are skipped, and blanks are not trimmed, so the list must be written without
// spaces after its commas.
std::map<DWORD, DWORD> held_privileges(std::string_view configured) {
  std::map<DWORD, DWORD> held;
  while (!configured.empty()) {
    const auto comma = configured.find(',');
    const std::string_view item = configured.substr(0, comma);
    if (const privilege_info* p = find_privilege(std::wstring(item.begin(), item.end())))
      held[p->luid] = initial_attributes(*p);
    configured = comma == std::string_view::npos ? std::string_view() : configured.substr(comma + 1);
  }
  return held;
}

}  // namespace detail

BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid) {
  if (name == nullptr || luid == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // A null or empty system name means this machine; other systems cannot be asked.
  if (system_name != nullptr && *system_name != L'\0') return detail::fail_with(ERROR_NOT_SUPPORTED);
  const detail::privilege_info* privilege = detail::find_privilege(name);
  if (privilege == nullptr) return detail::fail_with(ERROR_NO_SUCH_PRIVILEGE);
  *luid = LUID{privilege->luid, 0};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length) {
  if (!disable_all && new_state == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Handing back the previous state reveals what the token holds, so the handle then needs the
  // query right as well.
  const DWORD rights = TOKEN_ADJUST_PRIVILEGES | (previous_state ? TOKEN_QUERY : 0);
  auto object = detail::token_of(token, rights);
  if (!object) return FALSE;
  detail::token_state& state = *object->state;
  // Held until the function returns, so the previous state reported belongs to exactly the change
  // that was made. Declared after object, the guard unlocks before object goes away.
  std::lock_guard guard(state.lock);
  std::map<DWORD, DWORD> changes;
  bool not_all_assigned = false;
  if (!detail::requested_changes(state, disable_all, new_state, changes, not_all_assigned)) return FALSE;
  // The count takes 4 bytes and an entry 12 (a LUID of 8 and attributes of 4), so two changes need
  // 28.
  const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + changes.size() * sizeof(LUID_AND_ATTRIBUTES));
  if (return_length) *return_length = needed;
  // Checked after return_length is written and before anything is applied: the caller learns the
  // size and can repeat the call on an unchanged token.
  if (previous_state && buffer_length < needed) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  LUID_AND_ATTRIBUTES* previous = previous_state ? previous_state->Privileges : nullptr;  // sized by the caller
  DWORD index = 0;
  for (const auto& [luid, attributes] : changes) {
    // The old attributes must be saved before the next line overwrites them.
    if (previous) previous[index++] = {LUID{luid, 0}, state.privileges[luid]};
    state.privileges[luid] = attributes;
  }
  if (previous_state) previous_state->PrivilegeCount = index;
  // The call succeeds even if some privileges are not held, so a caller has to look at the last
  // error as well as at TRUE.
  SetLastError(not_all_assigned ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
