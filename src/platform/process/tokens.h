// Private to the platform layer: tokens, the identities behind them and their privileges.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/detail/handles.h"
#include "platform/winnt.h"

namespace qel::platform::detail {

// A privilege the layer knows: its Windows name and LUID, and the Linux capability that grants
// it (-1: every process holds it, as every Windows user holds it).
struct privilege_info {
  const wchar_t* name;
  DWORD luid;
  int capability;
  bool enabled_by_default;
};

// Case-insensitive, as Windows looks privilege names up.
const privilege_info* find_privilege(std::wstring_view name);
// The held privileges of a process with these effective capabilities, or of the names in the
// comma-separated `configured` list: LUID -> attributes.
std::map<DWORD, DWORD> held_privileges(unsigned long long capabilities);
std::map<DWORD, DWORD> held_privileges(std::string_view configured);

// The state one token shares among all handles to it.
struct token_state {
  uid_t uid = 0;
  bool admin = false;
  std::mutex lock;                    // guards privileges
  std::map<DWORD, DWORD> privileges;  // held privileges: LUID -> attributes
};

struct token_object : kernel_object {
  std::shared_ptr<token_state> state;
  DWORD access = 0;
  bool impersonation = false;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};

// The token behind the handle when it was opened with one of `rights` (0: any); nothing with
// last error 6 or 5.
std::shared_ptr<token_object> token_of(HANDLE token, DWORD rights);

// A fresh state for the uid with the given privileges; admin per the configured group.
std::shared_ptr<token_state> make_token_state(uid_t uid, std::map<DWORD, DWORD> privileges);
// A copy (own privilege table) of a state, as impersonation and duplication make.
std::shared_ptr<token_state> copy_token_state(token_state& state);

// Makes the calling thread impersonate the uid (its groups follow from the uid), as a local
// RPC server does for its caller; RevertToSelf ends it.
void impersonate_identity(uid_t uid);

// Identities. The calling process's uid is QEL_TOKEN_UID when set (tests), else the effective
// uid. Administrators are root and the members of the group QEL_ADMIN_GROUP ("sudo").
uid_t configured_uid();
bool is_administrator(uid_t uid);
std::optional<std::string> account_name(uid_t uid);

// User SIDs: root is LocalSystem (S-1-5-18), any other uid S-1-22-1-<uid>.
SID user_sid(uid_t uid);
std::optional<uid_t> uid_of_sid(const SID& sid);
DWORD sid_length(const SID& sid);
bool equal_sids(const SID& left, const SID& right);
SID well_known_sid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> sub_authorities);

}  // namespace qel::platform::detail
