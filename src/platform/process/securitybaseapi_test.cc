/*
 * Exercises the token calls from the outside: the user SID, group membership, impersonation,
 * account lookup and privileges. Where a result depends on who runs the tests, a test::env_scope
 * sets QEL_TOKEN_UID or QEL_PRIVILEGES before the token is opened. Tests that impersonate call
 * RevertToSelf at the end, because the impersonation belongs to the thread and would otherwise
 * reach the next test on it.
 */
#include "platform/securitybaseapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "env_scope.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

constexpr SID_IDENTIFIER_AUTHORITY kUnixUsers = {{0, 0, 0, 0, 0, 22}};

HANDLE process_token(DWORD access) {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
  return token;
}

// Holds a SID for the length of a scope, so that a test needs no FreeSid of its own on its way
// out.
struct sid_owner {
  explicit sid_owner(std::initializer_list<DWORD> sub, SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY) {
    std::vector<DWORD> s(sub);
    // AllocateAndInitializeSid takes eight values whatever the count, so the list is padded with
    // zeros; the count passed on is still the length of the original list.
    s.resize(8);
    EXPECT_TRUE(AllocateAndInitializeSid(&authority, static_cast<BYTE>(sub.size()), s[0], s[1], s[2], s[3], s[4], s[5],
                                         s[6], s[7], &sid));
  }
  ~sid_owner() { FreeSid(sid); }
  PSID sid = nullptr;
};

TEST(Tokens, TokenUserSizeProtocolAndSid) {
  struct row {
    const char* uid;
    BYTE authority;
    std::vector<DWORD> sub_authorities;
  };
  // Root is expected as S-1-5-18 and uid 1000 as S-1-22-1-1000, which covers both the one and the
  // two sub-authority layouts.
  for (const row& r : {row{"0", 5, {18}}, row{"1000", 22, {1, 1000}}}) {
    SCOPED_TRACE(r.uid);
    const test::env_scope identity("QEL_TOKEN_UID", r.uid);
    HANDLE token = process_token(TOKEN_QUERY);
    DWORD needed = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The SID is stored behind the TOKEN_USER in the same buffer: 12 more bytes for root, 16 for
    // uid 1000.
    EXPECT_EQ(needed, sizeof(TOKEN_USER) + 8 + 4 * r.sub_authorities.size());
    // Elements of 64 bits align the buffer for the pointer inside TOKEN_USER; adding 7 rounds up,
    // so 28 bytes would take 4 elements.
    std::vector<std::uint64_t> buffer((needed + 7) / 8);
    // One byte too few must fail as well, and must leave the full size in needed, which the next
    // call passes on.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), needed - 1, &needed));
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const std::vector<DWORD>& sub = r.sub_authorities;
    const auto* sid = static_cast<const SID*>(user->User.Sid);
    EXPECT_EQ(sid->Revision, 1);
    EXPECT_EQ(sid->IdentifierAuthority.Value[5], r.authority);
    // This has to stop the test on a mismatch, since the loop below indexes both arrays by the
    // expected size.
    ASSERT_EQ(sid->SubAuthorityCount, sub.size());
    for (std::size_t i = 0; i < sub.size(); ++i) EXPECT_EQ(sid->SubAuthority[i], sub[i]);
    CloseHandle(token);
  }
}

TEST(Tokens, MembershipNeedsAnImpersonationToken) {
  const test::env_scope identity("QEL_TOKEN_UID", "0");
  const sid_owner administrators({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  const sid_owner everyone({SECURITY_WORLD_RID}, SECURITY_WORLD_SID_AUTHORITY);
  const sid_owner other_user({1, 4242}, kUnixUsers);
  // TOKEN_DUPLICATE is what lets DuplicateToken succeed on this handle further down.
  HANDLE primary = process_token(TOKEN_QUERY | TOKEN_DUPLICATE);
  BOOL member = FALSE;
  // A primary token is refused outright, even for a group its user belongs to; only the duplicate
  // gets an answer.
  EXPECT_FALSE(CheckTokenMembership(primary, administrators.sid, &member));
  EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateToken(primary, SecurityIdentification, &duplicate));
  // The call succeeds in all three cases, and the answer is in member: uid 0 counts as an
  // administrator and as part of everyone, but not as user 4242.
  for (const auto& [sid, expected] :
       {std::pair{administrators.sid, TRUE}, std::pair{everyone.sid, TRUE}, std::pair{other_user.sid, FALSE}}) {
    ASSERT_TRUE(CheckTokenMembership(duplicate, sid, &member));
    EXPECT_EQ(member, expected);
  }
  CloseHandle(duplicate);
  CloseHandle(primary);
  // The same token opened without TOKEN_DUPLICATE shows that the right is checked on the handle.
  HANDLE no_duplicate_right = process_token(TOKEN_QUERY);
  EXPECT_FALSE(DuplicateToken(no_duplicate_right, SecurityIdentification, &duplicate));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(no_duplicate_right);
}

// Each set and revert counts on the calling thread only; a look at the token counts nothing.
TEST(Tokens, ImpersonationChangesCountEachSetAndRevertOfTheThread) {
  // Earlier tests on this thread may have moved the counter, so the checks below are relative to
  // this value.
  const DWORD before = GetThreadImpersonationChanges();
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetThreadImpersonationChanges(), before);
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  EXPECT_EQ(GetThreadImpersonationChanges(), before + 1);
  DWORD other = 0;
  // A fresh thread starts at 0 although this one has already counted a change.
  std::thread([&other] { other = GetThreadImpersonationChanges(); }).join();
  EXPECT_EQ(other, 0u);
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  CloseHandle(token);
  EXPECT_EQ(GetThreadImpersonationChanges(), before + 1);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(GetThreadImpersonationChanges(), before + 2);
  // 99 is no valid impersonation level, so the call fails and the count must stay put.
  EXPECT_FALSE(ImpersonateSelf(static_cast<SECURITY_IMPERSONATION_LEVEL>(99)));
  EXPECT_EQ(GetThreadImpersonationChanges(), before + 2) << "a refused impersonation is none";
}

TEST(Tokens, AccountLookupLengthProtocol) {
  const test::env_scope identity("QEL_TOKEN_UID", "65534");
  const sid_owner nobody({1, 65534}, kUnixUsers);
  DWORD name_length = 0, domain_length = 0;
  SID_NAME_USE use{};
  // Asks for sizes only: with null buffers and lengths of 0, the call fails and reports the room
  // needed, terminators included.
  EXPECT_FALSE(LookupAccountSidW(nullptr, nobody.sid, nullptr, &name_length, nullptr, &domain_length, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name_length, 7u);  // "nobody" and its terminator
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  // The host name stands in as the domain of a Unix account.
  EXPECT_EQ(domain_length, std::string(host).size() + 1);
  std::wstring name(name_length, L'\0'), domain(domain_length, L'\0');
  ASSERT_TRUE(LookupAccountSidW(nullptr, nobody.sid, name.data(), &name_length, domain.data(), &domain_length, &use));
  EXPECT_EQ(name.substr(0, name_length), L"nobody");
  // On success the length leaves out the terminator, so the 7 asked for above becomes 6.
  EXPECT_EQ(name_length, 6u);
  EXPECT_EQ(use, SidTypeUser);
  const sid_owner administrators({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  // The administrators group is a well-formed SID, yet it maps to no account name here.
  EXPECT_FALSE(LookupAccountSidW(nullptr, administrators.sid, nullptr, &name_length, nullptr, &domain_length, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(Tokens, AdjustReportsPreviousStateAndUnheldPrivileges) {
  const test::env_scope held("QEL_PRIVILEGES", "SeBackupPrivilege,SeChangeNotifyPrivilege");
  // The thread gets a token of its own, so the adjustments below are made there and end with
  // RevertToSelf.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token));
  LUID backup{}, debug{};
  // The lower-case spelling checks that privilege names are matched without regard to case.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"sebackupprivilege", &backup));
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &debug));
  EXPECT_EQ(backup.LowPart, 17u);
  EXPECT_EQ(debug.LowPart, 20u);
  struct row {
    LUID luid;
    DWORD attributes;
    DWORD last_error;
    DWORD previous_count;
    DWORD previous_attributes;
  };
  // The order of the rows matters, as they adjust one token in turn: the first enables the
  // privilege, the second finds it enabled, and the third disables it and so reports it as enabled
  // before.
  const row rows[] = {
      {backup, SE_PRIVILEGE_ENABLED, ERROR_SUCCESS, 1, 0},
      {backup, SE_PRIVILEGE_ENABLED, ERROR_SUCCESS, 0, 0},  // nothing changed: no previous state
      {backup, 0, ERROR_SUCCESS, 1, SE_PRIVILEGE_ENABLED},
      {debug, SE_PRIVILEGE_ENABLED, ERROR_NOT_ALL_ASSIGNED, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.luid.LowPart << " " << r.attributes);
    TOKEN_PRIVILEGES wanted{1, {{r.luid, r.attributes}}}, previous{};
    DWORD length = 0;
    // The call returns TRUE even for a privilege the token does not hold; only the last error
    // tells the two outcomes apart.
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(previous), &previous, &length));
    EXPECT_EQ(GetLastError(), r.last_error);
    EXPECT_EQ(previous.PrivilegeCount, r.previous_count);
    if (r.previous_count == 1) {
      EXPECT_EQ(previous.Privileges[0].Attributes, r.previous_attributes);
    }
  }
  TOKEN_PRIVILEGES enable{1, {{backup, SE_PRIVILEGE_ENABLED}}}, previous{};
  DWORD length = 0;
  // 4 bytes cannot hold the previous state, which needs 16: 4 for the count and 12 for one LUID
  // with its attributes.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 4, &previous, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 16u);
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &debug));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  CloseHandle(token);
  RevertToSelf();
}

TEST(TokensConcurrency, ThreadTokensAreOwnedByTheirThread) {
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  CloseHandle(token);
  DWORD other_error = 0;
  std::thread other([&] {
    HANDLE t = nullptr;
    // The last error belongs to the thread, so it is read here and handed out through other_error,
    // which is looked at only after the join.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) other_error = GetLastError();
  });
  other.join();
  EXPECT_EQ(other_error, ERROR_NO_TOKEN);
  RevertToSelf();
  // After the revert this thread is in the same position as the other one: it has no token to
  // open.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

}  // namespace
}  // namespace qel::platform
