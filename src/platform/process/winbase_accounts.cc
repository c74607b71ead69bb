/*
 * Answers who a uid is: its account name, whether it counts as an administrator, and which uid the
 * process runs as. LookupAccountSidW goes from SID to uid to passwd name and pairs it with the
 * host name as the domain. Failed database lookups become empty optionals, which callers turn into
 * a refusal or ERROR_NONE_MAPPED.
 */
#include "platform/winbase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/process/tokens.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace detail {
namespace {

// The pointers in record point into strings, so the two must stay together. Moving an entry keeps
// the heap block and the pointers valid; a copy would still point into the source's block.
struct passwd_entry {
  passwd record{};
  std::vector<char> strings = std::vector<char>(16384);
};

// A failed lookup and an unknown uid both give nothing; getpwuid_r reports the latter as 0 with a
// null result.
std::optional<passwd_entry> find_passwd(uid_t uid) {
  passwd_entry entry;
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry.record, entry.strings.data(), entry.strings.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return entry;
}

std::optional<gid_t> find_group(const std::string& name) {
  group record{};
  std::vector<char> strings(16384);
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &record, strings.data(), strings.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // Only the number leaves the function, so the string buffer may die here.
  return record.gr_gid;
}

bool has_group(const passwd& user, gid_t wanted) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // On -1 getgrouplist stores the needed count, so a user in 70 groups fails once at 64 and
  // succeeds at 70.
  while (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) == -1)
    groups.resize(static_cast<std::size_t>(count));
  // Cuts the zero-filled tail, which would otherwise match a wanted gid of 0.
  groups.resize(static_cast<std::size_t>(count));
  for (gid_t g : groups)
    if (g == wanted) return true;
  return false;
}

std::wstring host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return L"localhost";
  return unicode::utf8_to_wide(name);
}

// The strict comparison leaves room for the terminator: "root" needs a length of 5.
bool fits(const std::wstring& text, LPWSTR buffer, DWORD length) { return buffer != nullptr && length > text.size(); }

// Requires fits() to have passed; the length reported back excludes the terminator.
void copy_out(const std::wstring& text, LPWSTR buffer, DWORD* length) {
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  *length = static_cast<DWORD>(text.size());
}

}  // namespace

uid_t configured_uid() {
  if (auto configured = config::setting("QEL_TOKEN_UID"))
    return static_cast<uid_t>(std::strtoul(configured->c_str(), nullptr, 10));
  return ::geteuid();
}

bool is_administrator(uid_t uid) {
  if (uid == 0) return true;
  const auto user = find_passwd(uid);
  const auto admins = find_group(config::setting("QEL_ADMIN_GROUP").value_or("sudo"));
  // A missing passwd entry or admin group means no.
  return user && admins && has_group(user->record, *admins);
}

std::optional<std::string> account_name(uid_t uid) {
  auto entry = find_passwd(uid);
  if (!entry) return std::nullopt;
  return std::string(entry->record.pw_name);
}

}  // namespace detail

BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, DWORD* name_length, LPWSTR domain,
                       DWORD* domain_length, SID_NAME_USE* use) {
  if (sid == nullptr || name_length == nullptr || domain_length == nullptr || use == nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (system_name != nullptr && *system_name != L'\0') return detail::fail_with(ERROR_NOT_SUPPORTED);
  const auto uid = detail::uid_of_sid(*static_cast<const SID*>(sid));
  const auto account = uid ? detail::account_name(*uid) : std::nullopt;
  if (!account) return detail::fail_with(ERROR_NONE_MAPPED);
  const std::wstring user = unicode::utf8_to_wide(*account);
  const std::wstring host = detail::host_name();
  // Both buffers are checked before either is written, so a caller gets both texts or both
  // required sizes, terminators included.
  if (!detail::fits(user, name, *name_length) || !detail::fits(host, domain, *domain_length)) {
    *name_length = static_cast<DWORD>(user.size() + 1);
    *domain_length = static_cast<DWORD>(host.size() + 1);
    return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  }
  detail::copy_out(user, name, name_length);
  detail::copy_out(host, domain, domain_length);
  *use = SidTypeUser;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
