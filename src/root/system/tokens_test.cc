/*
 * Tests the account checks, the account keys and the scoped privilege and impersonation helpers.
 * Environment variables choose the simulated user, administrator group and held privileges, and
 * are set before the tokens that should show them are opened. Many tests also impersonate on the
 * current thread, because the code under test prefers a thread token to the process's; they revert
 * afterwards so that later steps see the process again. Error tests compare both code and text,
 * which together tell the failing step.
 */
#include <gtest/gtest.h>

#include "env_scope.h"
#include "expect_error.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/systools.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;

// The simulated identity of one row, followed by what the checks must answer for it.
struct identity_case {
  const char* uid;
  const char* admin_group;  // nullptr: the default ("sudo")
  bool admin;
  bool service;
  const wchar_t* account;
};

// root is LocalSystem and always an administrator; another uid is an administrator through the
// configured group only (nobody's own group is "nogroup").
const identity_case kIdentities[] = {
    {"0", nullptr, true, true, L"root"},
    {"0", "no-such-group-qel", true, true, L"root"},
    {"65534", nullptr, false, false, L"nobody"},
    {"65534", "nogroup", true, false, L"nobody"},
    {"65534", "no-such-group-qel", false, false, L"nobody"},
};

TEST(Accounts, AdminAndServiceChecksFollowIdentity) {
  for (const auto& c : kIdentities) {
    SCOPED_TRACE(::testing::Message() << c.uid << " " << (c.admin_group ? c.admin_group : "(default)"));
    test::env_scope env("QEL_TOKEN_UID", c.uid);
    // nullopt stands for no configured group, which is different from a group that does not exist.
    env.set("QEL_ADMIN_GROUP", c.admin_group ? std::optional<std::string>(c.admin_group) : std::nullopt);
    EXPECT_EQ(RunningUnderAdminAccount(), c.admin);
    EXPECT_EQ(RunningUnderServiceAccount(), c.service);
    const scoped_handle token = open_process_token(p::GetCurrentProcessId());
    // Only the account name is compared; the domain is left out.
    EXPECT_EQ(get_token_user_and_domain(token.get()).first, c.account);
    // The thread's own token answers the same while the thread impersonates.
    ASSERT_TRUE(p::ImpersonateSelf(p::SecurityImpersonation));
    EXPECT_EQ(RunningUnderAdminAccount(), c.admin);
    EXPECT_EQ(RunningUnderServiceAccount(), c.service);
    // Without this the next row would still be answered from this row's thread token, which
    // open_effective_token tries first.
    p::RevertToSelf();
  }
}

// The key is the user's whole SID: one per account whatever token shows it, another for each
// account, nothing for a token that cannot be read.
TEST(Accounts, AnAccountKeyIsTheTokenUsersWholeSid) {
  // The token is opened and read while the uid is set; the scope ends with the call, so the calls
  // do not affect each other.
  const auto key_of = [](const char* uid) {
    const test::env_scope identity("QEL_TOKEN_UID", uid);
    const scoped_handle token = open_process_token(p::GetCurrentProcessId());
    return token_account_key(token.get());
  };
  const std::string root = key_of("0");
  const std::string nobody = key_of("65534");
  const std::string other = key_of("65533");
  // 8 header bytes and one sub-authority of 4.
  EXPECT_EQ(root.size(), 12u) << "S-1-5-18";
  EXPECT_EQ(nobody.size(), 16u) << "its header and two sub-authorities";
  EXPECT_EQ(key_of("65534"), nobody);
  EXPECT_NE(nobody, other) << "only the last sub-authority differs";
  EXPECT_NE(root, nobody);
  {
    const test::env_scope identity("QEL_TOKEN_UID", "65534");
    ASSERT_TRUE(p::ImpersonateSelf(p::SecurityImpersonation));
    p::HANDLE thread_token = nullptr;
    ASSERT_TRUE(p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_QUERY, p::TRUE, &thread_token));
    EXPECT_EQ(token_account_key(thread_token), nobody) << "an impersonation token of the account";
    p::CloseHandle(thread_token);
    p::RevertToSelf();
  }
  p::HANDLE no_query = nullptr;
  ASSERT_TRUE(p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_ADJUST_PRIVILEGES, &no_query));
  // Without TOKEN_QUERY the size query fails with something other than "insufficient buffer", and
  // token_account_key gives up with an empty key.
  EXPECT_EQ(token_account_key(no_query), "");
  p::CloseHandle(no_query);
  EXPECT_EQ(token_account_key(nullptr), "");
}

TEST(Accounts, ServiceSidsAreTheThreeServiceAccounts) {
  struct row {
    std::vector<p::DWORD> sub_authorities;
    bool service;
  };
  // Besides the neighbour 17, the rows that end in 18 after other sub-authorities must fail, which
  // a check of the last number alone would not notice.
  const row rows[] = {
      {{18}, true},     {{19}, true}, {{20}, true}, {{17}, false}, {{32, 544}, false}, {{21, 0, 0, 0, 18}, false},
      {{1, 18}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sub_authorities.back());
    p::DWORD s[8] = {};
    std::copy(r.sub_authorities.begin(), r.sub_authorities.end(), s);
    p::PSID sid = nullptr;
    // The count decides how many of the eight values enter the SID; the zeros behind it are
    // ignored.
    ASSERT_TRUE(p::AllocateAndInitializeSid(&p::SECURITY_NT_AUTHORITY, static_cast<p::BYTE>(r.sub_authorities.size()),
                                            s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &sid));
    EXPECT_EQ(is_service_sid(sid), r.service);
    p::FreeSid(sid);
  }
}

TEST(Accounts, FailureIsNestedUnderTheCheckName) {
  const p::testing::failure_scope faults;
  struct row {
    const char* name;
    bool (*check)();
  };
  for (const row& r : {row{"RunningUnderAdminAccount", &RunningUnderAdminAccount},
                       row{"RunningUnderServiceAccount", &RunningUnderServiceAccount}}) {
    SCOPED_TRACE(r.name);
    // The thread is not impersonating, so open_effective_token gets ERROR_NO_TOKEN first and goes
    // on to the process token, where this failure waits.
    p::testing::inject_failure("OpenProcessToken", p::ERROR_ACCESS_DENIED);
    try {  // caught here, not copied: the copy would lose the nested cause
      r.check();
      ADD_FAILURE() << "no error";
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), r.name);
      // describe() gives the outer error first, without a code line, then the nested cause with
      // its code in hexadecimal and decimal.
      EXPECT_EQ(exceptions::describe(e),
                std::string("Exception: ") + r.name +
                    "\nException: Unable to open default process token!\nCode: 0x00000005 (5)");
    }
  }
}

TEST(Accounts, TokenUserErrorsCarryTheirStep) {
  p::HANDLE token = nullptr;
  ASSERT_TRUE(p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_ADJUST_PRIVILEGES, &token));  // no TOKEN_QUERY
  const auto no_query = test::error_of([&] { get_token_user_and_domain(token); });
  EXPECT_EQ(no_query.code(), 5);
  EXPECT_STREQ(no_query.what(), "Unable to get the needed size for TOKEN_USER by GetTokenInformation()");
  p::CloseHandle(token);
  const test::env_scope unknown("QEL_TOKEN_UID", "3999999");  // a uid without an account
  const scoped_handle query = open_process_token(p::GetCurrentProcessId());
  const auto no_account = test::error_of([&] { get_token_user_and_domain(query.get()); });
  // The token opens and its SID can be read; only the lookup of a name for that SID fails, with
  // 1332, no mapping.
  EXPECT_EQ(no_account.code(), 1332);
  EXPECT_STREQ(no_account.what(), "Unable to get the user name and domain lengths by LookupAccountSid().");
}

// Whether the calling thread's token has the privilege enabled, leaving it as it was.
bool privilege_enabled(const wchar_t* name) {
  p::HANDLE token = nullptr;
  // Needs a thread token, so the caller must be impersonating or have a scope that provides for
  // it.
  EXPECT_TRUE(p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_ADJUST_PRIVILEGES | p::TOKEN_QUERY, p::TRUE, &token));
  p::LUID luid{};
  EXPECT_TRUE(p::LookupPrivilegeValueW(nullptr, name, &luid));
  // Switching the privilege off reveals its state, since previous lists only what the call
  // changed: one entry if it was enabled, none if it was off already.
  p::TOKEN_PRIVILEGES disable{1, {{luid, 0}}}, previous{};
  p::DWORD length = 0;
  EXPECT_TRUE(p::AdjustTokenPrivileges(token, p::FALSE, &disable, sizeof(previous), &previous, &length));
  const bool was_enabled = previous.PrivilegeCount == 1;
  p::TOKEN_PRIVILEGES restore{1, {{luid, was_enabled ? p::SE_PRIVILEGE_ENABLED : 0}}};
  // Undoes the probe, so that checks in the middle of a scope do not disturb what it restores
  // later.
  p::AdjustTokenPrivileges(token, p::FALSE, &restore, 0, nullptr, nullptr);
  p::CloseHandle(token);
  return was_enabled;
}

TEST(Privileges, ScopeRestoresTheFirstSeenStateOnce) {
  struct row {
    bool initially_enabled;
    std::vector<bool> changes;
  };
  // After several changes the end must bring back the state before the first one: {false, {true,
  // false, true}} ends disabled, though the state before its last change only happens to be the
  // same.
  const row rows[] = {
      {false, {true, true}},
      {false, {true, false, true}},
      {true, {false, false}},
      {true, {false, true, false}},
  };
  const test::env_scope held("QEL_PRIVILEGES", "SeDebugPrivilege,SeChangeNotifyPrivilege");
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.initially_enabled << " then " << r.changes.size() << " changes");
    // An impersonation the scope finds already there outlives the scope, so its end is visible.
    ASSERT_TRUE(p::ImpersonateSelf(p::SecurityImpersonation));
    if (r.initially_enabled) {
      p::HANDLE token = nullptr;
      ASSERT_TRUE(p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_ADJUST_PRIVILEGES, p::TRUE, &token));
      // LUID 20 is SeDebugPrivilege; the assertion on the starting state below would fail if it
      // named another one.
      p::TOKEN_PRIVILEGES enable{1, {{p::LUID{20, 0}, p::SE_PRIVILEGE_ENABLED}}};
      ASSERT_TRUE(p::AdjustTokenPrivileges(token, p::FALSE, &enable, 0, nullptr, nullptr));
      p::CloseHandle(token);
    }
    ASSERT_EQ(privilege_enabled(L"SeDebugPrivilege"), r.initially_enabled);
    {
      PrivilegeScope scope;
      for (bool enable : r.changes) {
        scope.set(L"SeDebugPrivilege", enable);
        EXPECT_EQ(privilege_enabled(L"SeDebugPrivilege"), enable);
      }
    }
    // The impersonation set up above still holds here, so the same thread token can be asked
    // again.
    EXPECT_EQ(privilege_enabled(L"SeDebugPrivilege"), r.initially_enabled);
    p::RevertToSelf();
  }
}

TEST(Privileges, PrivilegeNotHeldIsAnErrorAndRecordsNothing) {
  const test::env_scope held("QEL_PRIVILEGES", "SeChangeNotifyPrivilege");
  PrivilegeScope scope;
  const auto not_held = test::error_of([&] { scope.set(L"SeDebugPrivilege", true); });
  // AdjustTokenPrivileges reports success even for a privilege the token lacks and tells so only
  // through last error 1300; the scope has to turn that into an error.
  EXPECT_EQ(not_held.code(), 1300);
  EXPECT_STREQ(not_held.what(), "Unable to adjust token privilege 'SeDebugPrivilege'!");
  const auto unknown = test::error_of([&] { scope.set(L"SeNoSuchPrivilege", true); });
  // A name the system does not know already fails at the lookup, with 1313.
  EXPECT_EQ(unknown.code(), 1313);
  EXPECT_STREQ(unknown.what(), "Unable to lookup privilege 'SeNoSuchPrivilege'!");
  scope.set(L"SeChangeNotifyPrivilege", false);  // held: the scope goes on working
  // This test never impersonates by itself, so reading the thread token here also relies on the
  // scope having given the thread one.
  EXPECT_FALSE(privilege_enabled(L"SeChangeNotifyPrivilege"));
}

TEST(Privileges, ThreadTokenImpersonatesOnlyWhenNeeded) {
  p::HANDLE token = nullptr;
  {
    const ThreadToken thread_token;
    EXPECT_TRUE(thread_token.impersonating());
    EXPECT_TRUE(p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_QUERY, p::TRUE, &token));
    p::CloseHandle(token);
  }
  // The guard's end took away the token it had created. The call opens nothing, so there is no
  // handle to close.
  EXPECT_FALSE(p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_QUERY, p::TRUE, &token));
  EXPECT_EQ(p::GetLastError(), p::ERROR_NO_TOKEN);
  ASSERT_TRUE(p::ImpersonateSelf(p::SecurityImpersonation));
  {
    // A token is already there, so the guard adds none and must leave the caller's impersonation
    // in place when it ends.
    const ThreadToken thread_token;
    EXPECT_FALSE(thread_token.impersonating());
  }
  EXPECT_TRUE(p::OpenThreadToken(p::GetCurrentThread(), p::TOKEN_QUERY, p::TRUE, &token));  // still impersonating
  p::CloseHandle(token);
  p::RevertToSelf();
}

}  // namespace
}  // namespace qel::systools
