/*
 * Answers who a token belongs to and whether that account is an administrator or one of the
 * service accounts. The two Running... checks start from the effective token, the thread's if it
 * has one, and pass it or its user SID to is_admin_token and is_service_sid. Token data is read in
 * two steps, first the size and then the content, into a buffer that must outlive the SID pointer
 * taken from it. Failures throw, except in token_account_key, which returns an empty key.
 */
#include <cstddef>
#include <exception>
#include <memory>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/systools.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;

// Frees a SID built by AllocateAndInitializeSid on every path.
class scoped_sid {
 public:
  // Takes at most eight sub-authorities, the size of s. Unused places stay zero and the count
  // tells how many matter: {32, 544} gives S-1-5-32-544.
  scoped_sid(std::initializer_list<p::DWORD> sub_authorities) {
    p::DWORD s[8] = {};
    std::copy(sub_authorities.begin(), sub_authorities.end(), s);
    p::SID_IDENTIFIER_AUTHORITY authority = p::SECURITY_NT_AUTHORITY;
    if (!p::AllocateAndInitializeSid(&authority, static_cast<p::BYTE>(sub_authorities.size()), s[0], s[1], s[2], s[3],
                                     s[4], s[5], s[6], s[7], &sid_))
      exceptions::throw_last_error("AllocateAndInitializeSid");
  }
  // A copy would free the same SID twice.
  scoped_sid(const scoped_sid&) = delete;
  scoped_sid& operator=(const scoped_sid&) = delete;
  ~scoped_sid() { p::FreeSid(sid_); }
  p::PSID get() const { return sid_; }

 private:
  p::PSID sid_ = nullptr;
};

// Token information lives in buffers aligned for the pointers inside them.
struct information_buffer {
  // Rounds up to whole 64-bit words: 44 bytes take (44 + 7) / 8 = 6 words, 48 bytes.
  explicit information_buffer(p::DWORD bytes) : words(new std::uint64_t[(bytes + 7) / 8]) {}
  std::unique_ptr<std::uint64_t[]> words;
  p::TOKEN_USER* user() const { return reinterpret_cast<p::TOKEN_USER*>(words.get()); }
};

// The thread's token, or the process's when the thread has none (1008).
scoped_handle open_effective_token() {
  // TOKEN_QUERY is for reading the user, TOKEN_DUPLICATE for the DuplicateToken call in
  // is_admin_token.
  constexpr p::DWORD access = p::TOKEN_QUERY | p::TOKEN_DUPLICATE;
  p::HANDLE token = nullptr;
  // TRUE has the access checked against the process's identity, so that an impersonated account
  // with few rights does not block the opening.
  if (p::OpenThreadToken(p::GetCurrentThread(), access, p::TRUE, &token)) return scoped_handle(token);
  if (p::GetLastError() != p::ERROR_NO_TOKEN) exceptions::throw_last_error("Unable to open current thread token!");
  if (!p::OpenProcessToken(p::GetCurrentProcess(), access, &token))
    exceptions::throw_last_error("Unable to open default process token!");
  return scoped_handle(token);
}

// Runs a check; any exception leaves it nested in an error named after the caller.
template <typename Check>
bool named_check(const char* name, Check&& check) {
  try {
    return check();
  } catch (...) {
    std::throw_with_nested(exceptions::error(name));
  }
}

}  // namespace

// Returns the account name first, then the domain. The token needs TOKEN_QUERY, and each step
// throws with its own text.
std::pair<std::wstring, std::wstring> get_token_user_and_domain(p::HANDLE token) {
  p::DWORD size = 0;
  if (!p::GetTokenInformation(token, p::TokenUser, nullptr, 0, &size) &&
      p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER)
    exceptions::throw_last_error(L"Unable to get the needed size for TOKEN_USER by GetTokenInformation()");
  const information_buffer buffer(size);
  if (!p::GetTokenInformation(token, p::TokenUser, buffer.words.get(), size, &size))
    exceptions::throw_last_error(L"Unable to get the TOKEN_USER");
  p::DWORD name_length = 0, domain_length = 0;
  p::SID_NAME_USE use{};
  const p::PSID sid = buffer.user()->User.Sid;
  if (!p::LookupAccountSidW(nullptr, sid, nullptr, &name_length, nullptr, &domain_length, &use) &&
      p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER)
    exceptions::throw_last_error(L"Unable to get the user name and domain lengths by LookupAccountSid().");
  std::wstring name(name_length, L'\0'), domain(domain_length, L'\0');
  if (!p::LookupAccountSidW(nullptr, sid, name.data(), &name_length, domain.data(), &domain_length, &use))
    exceptions::throw_last_error(L"Unable to get the user name and the domain by LookupAccountSid().");
  // The size query counted the terminating null and the second call does not: "root" is asked for
  // as 5 and returned as 4, so the resize drops the null.
  name.resize(name_length);
  domain.resize(domain_length);
  return {name, domain};
}

// The key is the SID's raw bytes, not printable text. S-1-5-18 has an 8-byte header and one
// sub-authority of 4 bytes, 12 in all. A count above the maximum gives an empty key, which keeps
// the read inside the structure.
std::string sid_account_key(const p::SID& sid) {
  if (sid.SubAuthorityCount > p::SID_MAX_SUB_AUTHORITIES) return {};
  const std::size_t length = offsetof(p::SID, SubAuthority) + sid.SubAuthorityCount * sizeof(p::DWORD);
  return std::string(reinterpret_cast<const char*>(&sid), length);
}

// Even a failed allocation ends as an empty key. Two unreadable tokens therefore compare equal, so
// an empty key must not be taken for an account.
std::string token_account_key(p::HANDLE token) noexcept {
  try {
    p::DWORD size = 0;
    if (p::GetTokenInformation(token, p::TokenUser, nullptr, 0, &size) ||
        p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER)
      return {};
    const information_buffer buffer(size);
    if (!p::GetTokenInformation(token, p::TokenUser, buffer.words.get(), size, &size)) return {};
    const auto* sid = static_cast<const p::SID*>(buffer.user()->User.Sid);
    return sid != nullptr ? sid_account_key(*sid) : std::string();
  } catch (...) {
    return {};
  }
}

// CheckTokenMembership works on an impersonation token, so the token is duplicated at
// identification level, which is enough for a check. An error throws and is not reported as "no
// administrator".
bool is_admin_token(p::HANDLE token) {
  const scoped_sid administrators({p::SECURITY_BUILTIN_DOMAIN_RID, p::DOMAIN_ALIAS_RID_ADMINS});
  p::HANDLE duplicate = nullptr;
  if (!p::DuplicateToken(token, p::SecurityIdentification, &duplicate))
    exceptions::throw_last_error("Unable to duplicate the access token!");
  const scoped_handle identification(duplicate);
  p::BOOL member = p::FALSE;
  if (!p::CheckTokenMembership(identification.get(), administrators.get(), &member))
    exceptions::throw_last_error("Unable to check token membership!");
  return member != p::FALSE;
}

bool RunningUnderAdminAccount() {
  // The temporary handle lives until the whole expression ends, so the token stays open during the
  // check.
  return named_check("RunningUnderAdminAccount", [] { return is_admin_token(open_effective_token().get()); });
}

// Matches S-1-5-18, S-1-5-19 and S-1-5-20 as a whole; a longer SID that merely ends in 18 is no
// match.
bool is_service_sid(p::PSID sid) {
  // Each comparison SID is built only when the previous one did not match.
  for (p::DWORD rid : {p::SECURITY_LOCAL_SYSTEM_RID, p::SECURITY_LOCAL_SERVICE_RID, p::SECURITY_NETWORK_SERVICE_RID}) {
    const scoped_sid account({rid});
    if (p::EqualSid(sid, account.get())) return true;
  }
  return false;
}

bool RunningUnderServiceAccount() {
  return named_check("RunningUnderServiceAccount", [] {
    const scoped_handle token = open_effective_token();
    p::DWORD size = 0;
    if (p::GetTokenInformation(token.get(), p::TokenUser, nullptr, 0, &size) ||
        p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER)
      exceptions::throw_last_error("Unable to retrieve the size of user SID!");
    const information_buffer buffer(size);
    if (!p::GetTokenInformation(token.get(), p::TokenUser, buffer.words.get(), size, &size))
      exceptions::throw_last_error("Unable to retrieve the user SID!");
    // The SID lies inside buffer, so the comparison has to finish before the lambda returns.
    return is_service_sid(buffer.user()->User.Sid);
  });
}

}  // namespace qel::systools
