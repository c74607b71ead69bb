/*
 * Builds Windows-style access tokens from Linux user ids and capabilities, and keeps the identity
 * that a thread impersonates. Opening or duplicating a token wraps a shared token_state in a new
 * token_object, which adds the granted access, the kind and the level; later calls return from
 * handle to object through token_of, which checks the access. Tokens of this process share one
 * cached state, and a copy is made where an identity must be able to change on its own.
 * Impersonation is held per thread, so setting or reverting it affects the calling thread alone.
 */
#include "platform/process/tokens.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/config.h"
#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/processes.h"
#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"

namespace qel::platform {
namespace detail {
namespace {

// A null state means that the thread impersonates nobody; the level counts only beside a state.
struct thread_impersonation {
  std::shared_ptr<token_state> state;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
};
thread_local thread_impersonation t_impersonation;
}  // namespace
// Every change of t_impersonation counts, so that a caller can tell that nothing changed.
constinit thread_local DWORD t_impersonation_changes = 0;
namespace {

// Changes of t_impersonation go through here so that the counter stays in step. A revert counts
// too, even when nothing was impersonated.
void set_impersonation(thread_impersonation impersonation) {
  t_impersonation = std::move(impersonation);
  ++t_impersonation_changes;
}

// The effective capability set of a process ("CapEff:" in hexadecimal).
unsigned long long effective_capabilities(DWORD pid) {
  // An unreadable status yields 0, the same as a process without capabilities, and is not reported
  // as an error.
  const auto status = read_proc_file(pid, "status");
  if (!status) return 0;
  // Base 16 because the field has no 0x prefix: "0000000000000400" becomes 1024, which is bit 10
  // alone.
  return std::strtoull(status_field(*status, "CapEff").c_str(), nullptr, 16);
}

// The order decides: an explicit privilege list wins, then a configured user id, and only without
// both do the real capabilities of the process count.
std::map<DWORD, DWORD> own_privileges(uid_t uid) {
  if (auto configured = config::setting("QEL_PRIVILEGES")) return held_privileges(*configured);
  // A configured identity has the powers of its kind of account, not of this test process.
  if (config::setting("QEL_TOKEN_UID")) return held_privileges(uid == 0 ? ~0ULL : 0ULL);
  return held_privileges(effective_capabilities(GetCurrentProcessId()));
}

// The lock guards both the state and the key it was built for; they must change together.
struct own_state_cache {
  std::mutex lock;
  std::shared_ptr<token_state> state;
  std::string key;
};

// One state for all tokens of this process, rebuilt only when the configured identity changes
// (tests give each case its own). The cache is never destroyed: background threads may still
// ask for tokens while the process exits.
std::shared_ptr<token_state> own_process_state() {
  static auto* cache = new own_state_cache;
  const uid_t uid = configured_uid();
  // Holds every setting looked at here, with "-" for an unset one: uid 1000 with neither set gives
  // "1000|-|-". A further setting that shapes the state has to be added, or a stale state would be
  // returned.
  const std::string key = std::to_string(uid) + '|' + config::setting("QEL_PRIVILEGES").value_or("-") + '|' +
                          config::setting("QEL_ADMIN_GROUP").value_or("-");
  std::lock_guard guard(cache->lock);
  if (!cache->state || key != cache->key) {
    // Tokens opened earlier keep the previous state alive through their own reference and do not
    // see the new one.
    cache->state = make_token_state(uid, own_privileges(uid));
    cache->key = key;
  }
  return cache->state;
}

// Null, with the last error set, when the owner of the process cannot be determined. Another
// process gets a fresh state on each call, so its tokens share nothing, unlike those of this
// process.
std::shared_ptr<token_state> process_state(DWORD pid) {
  if (pid == GetCurrentProcessId()) return own_process_state();
  const auto uid = process_uid(pid);
  if (!uid) return fail_errno(), nullptr;
  return make_token_state(*uid, held_privileges(effective_capabilities(pid)));
}

HANDLE new_token_handle(std::shared_ptr<token_state> state, DWORD access, bool impersonation,
                        SECURITY_IMPERSONATION_LEVEL level) {
  auto object = std::make_shared<token_object>();
  object->state = std::move(state);
  object->access = access;
  object->impersonation = impersonation;
  object->level = level;
  return insert_handle(std::move(object));
}

// The user's own SID, Everyone and the Users alias match for any state; the Administrators alias
// matches only when the state is marked admin.
bool is_member(const token_state& state, const SID& sid) {
  const SID members[] = {
      user_sid(state.uid),
      well_known_sid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}),
      well_known_sid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}),
  };
  for (const SID& member : members)
    if (equal_sids(member, sid)) return true;
  return state.admin &&
         equal_sids(well_known_sid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), sid);
}

// A caller can cast any number to the enum, so the value is checked against the four levels.
bool valid_level(SECURITY_IMPERSONATION_LEVEL level) {
  switch (level) {
    case SecurityAnonymous:
    case SecurityIdentification:
    case SecurityImpersonation:
    case SecurityDelegation:
      return true;
  }
  return false;
}

}  // namespace

// All requested rights must have been granted, not just one of them: a token opened with
// TOKEN_QUERY alone is refused when TOKEN_DUPLICATE is asked for. A failed lookup passes through
// as null.
std::shared_ptr<token_object> token_of(HANDLE token, DWORD rights) {
  auto object = lookup_as<token_object>(token);
  if (object && (object->access & rights) != rights) return fail_with(ERROR_ACCESS_DENIED), nullptr;
  return object;
}

// Whether the user is an administrator is decided once, here, and then stays with the state and
// its copies.
std::shared_ptr<token_state> make_token_state(uid_t uid, std::map<DWORD, DWORD> privileges) {
  auto state = std::make_shared<token_state>();
  state->uid = uid;
  state->admin = is_administrator(uid);
  state->privileges = std::move(privileges);
  return state;
}

// Holds the source's lock so that the privileges cannot change halfway through; the copy has a
// lock of its own.
std::shared_ptr<token_state> copy_token_state(token_state& state) {
  std::lock_guard guard(state.lock);
  auto copy = std::make_shared<token_state>();
  copy->uid = state.uid;
  copy->admin = state.admin;
  copy->privileges = state.privileges;
  return copy;
}

}  // namespace detail

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (token == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Comes before the process handle is examined, so an injected error wins over that of a bad
  // handle.
  if (auto injected = detail::injected_failure("OpenProcessToken")) return detail::fail_with(*injected);
  const auto pid = detail::process_id_of(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!pid) return FALSE;
  auto state = detail::process_state(*pid);
  if (!state) return FALSE;
  *token = detail::new_token_handle(std::move(state), access, false, SecurityAnonymous);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL, HANDLE* token) {
  if (token == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // The impersonation is thread-local, so only the calling thread's can be read; any other handle
  // is refused.
  if (thread != GetCurrentThread()) return detail::fail_with(ERROR_INVALID_HANDLE);
  const auto& impersonation = detail::t_impersonation;
  if (!impersonation.state) return detail::fail_with(ERROR_NO_TOKEN);
  *token = detail::new_token_handle(impersonation.state, access, true, impersonation.level);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (!detail::valid_level(level)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Takes a copy, so that a privilege changed while impersonating leaves the shared state of the
  // process as it was.
  detail::set_impersonation({detail::copy_token_state(*detail::own_process_state()), level});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace detail {
// Makes a new state from the uid alone, whatever identity the process has, and reports no result.
void impersonate_identity(uid_t uid) {
  // Root holds every privilege, any other account those every user holds.
  set_impersonation({make_token_state(uid, held_privileges(uid == 0 ? ~0ull : 0ull)), SecurityImpersonation});
}
}  // namespace detail

// Succeeds as well when the thread was not impersonating.
BOOL RevertToSelf() {
  detail::set_impersonation({});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The result is an impersonation token whatever the source was, which is what CheckTokenMembership
// demands. It carries no TOKEN_DUPLICATE right and so cannot be duplicated again.
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, HANDLE* duplicate) {
  if (duplicate == nullptr || !detail::valid_level(level)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto object = detail::token_of(existing, TOKEN_DUPLICATE);
  if (!object) return FALSE;
  *duplicate =
      detail::new_token_handle(detail::copy_token_state(*object->state), TOKEN_IMPERSONATE | TOKEN_QUERY, true, level);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID information, DWORD length,
                         DWORD* return_length) {
  if (return_length == nullptr || type != TokenUser) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto object = detail::token_of(token, TOKEN_QUERY);
  if (!object) return FALSE;
  const SID sid = detail::user_sid(object->state->uid);
  const DWORD sid_bytes = detail::sid_length(sid);
  *return_length = static_cast<DWORD>(sizeof(TOKEN_USER)) + sid_bytes;
  // The needed length is already stored, so a caller can pass null first and then allocate: a
  // 28-byte SID after a 16-byte TOKEN_USER asks for 44.
  if (information == nullptr || length < *return_length) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  auto* user = static_cast<TOKEN_USER*>(information);
  void* sid_copy = static_cast<BYTE*>(information) + sizeof(TOKEN_USER);
  std::memcpy(sid_copy, &sid, sid_bytes);
  // Points into the caller's own buffer, just behind the structure, so the SID lasts as long as
  // that buffer and must not be freed separately.
  user->User.Sid = sid_copy;
  user->User.Attributes = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member) {
  if (sid == nullptr || is_member == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  std::shared_ptr<detail::token_state> state;
  if (token == nullptr) {
    // Without a token the thread's impersonated identity is checked, or that of the process if
    // there is none.
    state = detail::t_impersonation.state ? detail::t_impersonation.state : detail::own_process_state();
  } else {
    auto object = detail::token_of(token, TOKEN_QUERY);
    if (!object) return FALSE;
    // A token straight from OpenProcessToken ends here; it has to go through DuplicateToken first.
    if (!object->impersonation) return detail::fail_with(ERROR_NO_IMPERSONATION_TOKEN);
    state = object->state;
  }
  // The caller's SID may be shorter than SID: compare only its header and its sub-authorities.
  SID wanted{};
  // The first 8 bytes are the fixed part of a SID: revision, sub-authority count and the 6-byte
  // authority.
  std::memcpy(&wanted, sid, 8);
  // Must precede the second copy, whose length follows from this count: a larger count would write
  // past the end of wanted.
  if (wanted.SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return detail::fail_with(ERROR_INVALID_PARAMETER);
  std::memcpy(&wanted, sid, detail::sid_length(wanted));
  *is_member = detail::is_member(*state, wanted) ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
