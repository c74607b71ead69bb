/*
 * Runs the service calls against a fixed provider text instead of the machine's real services. The
 * fixture points QEL_SERVICES_FILE at that text before a test body opens a manager, which is when
 * the database is loaded. The tests then follow the handles through paging, state filters,
 * configuration and status queries, and check the error each refused call leaves.
 */
#include "platform/winsvc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

// Each unit covers a case: alpha is running with full properties, beta has failed and has no block
// under [show], gamma is still starting and has a long display name. The one module becomes the
// only driver.
constexpr const char* kProvider = R"([list-units]
alpha.service loaded active running First service
* beta.service loaded failed failed Second service
gamma.service loaded activating start-pre Third service with a long display name
[show]
Id=alpha.service
LoadState=loaded
UnitFileState=enabled-runtime
ExecStart={ path=/bin/alpha ; argv[]=/bin/alpha --serve ; ignore_errors=no }
User=daemon
MainPID=77

Id=gamma.service
LoadState=loaded
UnitFileState=disabled
MainPID=78
[modules]
dm_mod 184320 2 - Live 0x0000000000000000
)";

class Services : public ::testing::Test {
 protected:
  // A member, so the variable is set before the test body runs.
  test::env_scope provider_{"QEL_SERVICES_FILE", test::write_file(test::sandbox_path("services.txt"), kProvider)};
};

// Collects names over as many calls as the buffer size forces, carrying the resume index from one
// call to the next.
std::vector<std::wstring> names_paged(SC_HANDLE manager, DWORD type, DWORD buffer_entries) {
  std::vector<std::wstring> names;
  // Allows 48 bytes for each structure and two texts of 40 characters; gamma's display name, the
  // longest, needs 39 with its terminator. One entry's worth is 368 bytes, which holds alpha and
  // beta at 128 each but not gamma's 228, so that size does need a second page.
  const DWORD size = buffer_entries * 48 + 2 * 40 * sizeof(wchar_t) * buffer_entries;
  // The extra element makes up for the division rounding down.
  auto buffer = std::make_unique<ENUM_SERVICE_STATUSW[]>(size / sizeof(ENUM_SERVICE_STATUSW) + 1);
  DWORD resume = 0, needed = 0, returned = 0;
  // The limit turns a resume index that never advances into a failure instead of an endless loop.
  for (int call = 0; call < 10; ++call) {
    const BOOL done =
        EnumServicesStatusW(manager, type, SERVICE_STATE_ALL, buffer.get(), size, &needed, &returned, &resume);
    for (DWORD i = 0; i < returned; ++i) names.emplace_back(buffer[i].lpServiceName);
    if (done) return names;
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_GT(needed, 0u);
  }
  ADD_FAILURE() << "enumeration did not end";
  return names;
}

TEST_F(Services, EnumerationPagesWithResumeHandle) {
  // The lower-case name shows that the database name is compared without regard to case.
  SC_HANDLE manager = OpenSCManagerW(nullptr, L"servicesactive", SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  DWORD needed = 0, returned = 0, resume = 0;
  // With no buffer, the call must report the bytes for all three entries and return none.
  EXPECT_FALSE(EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, &resume));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  const std::wstring names[] = {L"alpha",          L"First service", L"beta",
                                L"Second service", L"gamma",         L"Third service with a long display name"};
  // Three structures of 48 bytes plus six terminated texts, 484 bytes with a four-byte wchar_t.
  DWORD total = 3 * 48;
  for (const auto& text : names) total += static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(needed, total);
  EXPECT_EQ(returned, 0u);
  const std::vector<std::wstring> all = {L"alpha", L"beta", L"gamma"};
  for (DWORD entries : {1u, 2u, 3u}) {
    SCOPED_TRACE(entries);
    EXPECT_EQ(names_paged(manager, SERVICE_WIN32, entries), all);
  }
  EXPECT_EQ(names_paged(manager, SERVICE_DRIVER, 1), std::vector<std::wstring>{L"dm_mod"});
  // Services must come before drivers in a mixed listing.
  EXPECT_EQ(names_paged(manager, SERVICE_WIN32 | SERVICE_DRIVER, 4),
            (std::vector<std::wstring>{L"alpha", L"beta", L"gamma", L"dm_mod"}));
  EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(Services, StatesSelectActiveOrInactive) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  struct row {
    DWORD state;
    std::vector<std::wstring> names;
  };
  // gamma is only activating, yet counts as active; beta's failed state counts as stopped.
  for (const row& r : {row{SERVICE_ACTIVE, {L"alpha", L"gamma"}}, row{SERVICE_INACTIVE, {L"beta"}}}) {
    SCOPED_TRACE(r.state);
    auto buffer = std::make_unique<ENUM_SERVICE_STATUSW[]>(64);
    DWORD needed = 0, returned = 0;
    ASSERT_TRUE(
        EnumServicesStatusW(manager, SERVICE_WIN32, r.state, buffer.get(), 64 * 48, &needed, &returned, nullptr));
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < returned; ++i) names.emplace_back(buffer[i].lpServiceName);
    EXPECT_EQ(names, r.names);
  }
  DWORD needed = 0, returned = 0;
  // 4 is one past SERVICE_STATE_ALL, the highest valid state.
  EXPECT_FALSE(EnumServicesStatusW(manager, SERVICE_WIN32, 4, nullptr, 0, &needed, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseServiceHandle(manager);
  // A manager opened without the enumerate right must be refused when it is used, not when it is
  // opened.
  SC_HANDLE connect_only = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_FALSE(
      EnumServicesStatusW(connect_only, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(connect_only);
}

TEST_F(Services, ConfigurationAndProcessStatus) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  // Service names match in any case.
  SC_HANDLE alpha = OpenServiceW(manager, L"ALPHA", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_NE(alpha, nullptr);
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(alpha, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Eight-byte elements give the alignment the structure's pointers need.
  auto buffer = std::make_unique<std::uint64_t[]>(needed / 8 + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.get());
  // Exactly the reported size must be enough. It is passed by value, so needed can also receive
  // the output.
  ASSERT_TRUE(QueryServiceConfigW(alpha, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  // The command line comes from the argv[] part of ExecStart, not from path=, so its arguments are
  // kept.
  EXPECT_STREQ(config->lpBinaryPathName, L"/bin/alpha --serve");
  EXPECT_STREQ(config->lpServiceStartName, L"daemon");
  EXPECT_STREQ(config->lpDisplayName, L"First service");
  EXPECT_STREQ(config->lpDependencies, L"");
  SERVICE_STATUS_PROCESS status{};
  // Any level other than SC_STATUS_PROCESS_INFO is refused.
  EXPECT_FALSE(QueryServiceStatusEx(alpha, static_cast<SC_STATUS_TYPE>(1), reinterpret_cast<BYTE*>(&status),
                                    sizeof(status), &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  ASSERT_TRUE(
      QueryServiceStatusEx(alpha, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwProcessId, 77u);
  CloseServiceHandle(alpha);
  // beta has no unit properties: listed, but its configuration cannot be read.
  SC_HANDLE beta = OpenServiceW(manager, L"beta", SERVICE_QUERY_CONFIG);
  EXPECT_FALSE(QueryServiceConfigW(beta, config, 8192, &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // beta was opened for its configuration only, so asking for its status is denied.
  EXPECT_FALSE(
      QueryServiceStatusEx(beta, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(beta);
  EXPECT_EQ(OpenServiceW(manager, L"delta", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(manager);
}

TEST_F(Services, HandlesAndDatabases) {
  EXPECT_EQ(OpenSCManagerW(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenSCManagerW(L"other-host", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The service call must refuse an event handle and leave it open, which the later CloseHandle
  // proves.
  EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(event)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
}

}  // namespace
}  // namespace qel::platform
