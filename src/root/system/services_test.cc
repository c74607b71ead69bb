/*
 * Runs the service listing against a text file that stands in for the system's own output and
 * compares the result with entries written out by hand. The fixture writes the file, points
 * QEL_SERVICES_FILE at it and holds the scope for injected failures. Tests either use that file as
 * it is, make single platform calls fail, or put another file in its place for a while. Errors are
 * expected back as one entry whose name holds the text and code.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "env_scope.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/systools.h"
#include "sandbox.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;

// What systemctl and /proc/modules would print on a small machine.
constexpr const char* kProvider = R"([list-units]
cron.service loaded active running Regular background program processing daemon
● failed-job.service loaded failed failed A job that failed
ghost.service not-found inactive dead ghost.service
ssh.service loaded inactive dead OpenBSD Secure Shell server
[show]
Id=cron.service
LoadState=loaded
UnitFileState=enabled
ExecStart={ path=/usr/sbin/cron ; argv[]=/usr/sbin/cron -f $EXTRA_OPTS ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }
User=
MainPID=612
ExecMainStatus=0

Id=failed-job.service
LoadState=loaded
UnitFileState=static
ExecStart={ path=/usr/local/bin/job ; argv[]=/usr/local/bin/job --once ; ignore_errors=no }
User=backup
MainPID=0
ExecMainStatus=3

Id=ghost.service
LoadState=not-found
UnitFileState=
MainPID=0

Id=ssh.service
LoadState=loaded
UnitFileState=masked
ExecStart=
MainPID=0
[modules]
ext4 1015808 1 - Live 0x0000000000000000
snd_hda_intel 57344 0 - Live 0x0000000000000000
loop_x 32768 0 - Unloading 0x0000000000000000
[modules.dep]
/lib/modules/6.1.0-test/kernel/fs/ext4/ext4.ko: /lib/modules/6.1.0-test/kernel/fs/mbcache.ko
/lib/modules/6.1.0-test/kernel/sound/pci/hda/snd-hda-intel.ko:
)";

using entry = ServiceManager::ServiceEntry;

// The process status is derived from the service status: its first five fields are repeated, the
// pid is added and the rest are zero, so a row states each value once.
entry make_entry(const wchar_t* name, const wchar_t* display, p::SERVICE_STATUS status, bool config_valid,
                 std::uint32_t start_type, const wchar_t* binary, p::DWORD pid) {
  entry e;
  e.service_name = name;
  e.display_name = display;
  e.status = status;
  e.config_valid = config_valid;
  e.start_type = start_type;
  e.binary_path = binary;
  e.process_status = {status.dwServiceType,
                      status.dwCurrentState,
                      status.dwControlsAccepted,
                      status.dwWin32ExitCode,
                      status.dwServiceSpecificExitCode,
                      0,
                      0,
                      pid,
                      0};
  e.process_status_valid = true;
  return e;
}

// Follows the [show] blocks above. The running cron has state 4 and pid 612; the failed job is
// stopped (1) with exit code 1066 and its own status, 3, beside it. The unit that was not found
// has no valid configuration, and the masked one has start type 4, disabled.
const std::vector<entry>& expected_services() {
  static const std::vector<entry> services = {
      make_entry(L"cron", L"Regular background program processing daemon", {0x10, 4, 5, 0, 0, 0, 0}, true, 2,
                 L"/usr/sbin/cron -f $EXTRA_OPTS", 612),
      make_entry(L"failed-job", L"A job that failed", {0x10, 1, 0, 1066, 3, 0, 0}, true, 3,
                 L"/usr/local/bin/job --once", 0),
      make_entry(L"ghost", L"ghost.service", {0x10, 1, 0, 0, 0, 0, 0}, false, 0, L"", 0),
      make_entry(L"ssh", L"OpenBSD Secure Shell server", {0x10, 1, 0, 0, 0, 0, 0}, true, 4, L"", 0),
  };
  return services;
}

// The file paths come from [modules.dep], where snd_hda_intel has to be matched to
// snd-hda-intel.ko. loop_x is not listed there, so its path is empty, and being in "Unloading" it
// has state 3. Only snd_hda_intel, live with a use count of 0, accepts a control; ext4 is in use.
const std::vector<entry>& expected_drivers() {
  static const std::vector<entry> drivers = {
      make_entry(L"ext4", L"ext4", {1, 4, 0, 0, 0, 0, 0}, true, 3, L"/lib/modules/6.1.0-test/kernel/fs/ext4/ext4.ko",
                 0),
      make_entry(L"snd_hda_intel", L"snd_hda_intel", {1, 4, 1, 0, 0, 0, 0}, true, 3,
                 L"/lib/modules/6.1.0-test/kernel/sound/pci/hda/snd-hda-intel.ko", 0),
      make_entry(L"loop_x", L"loop_x", {1, 3, 0, 0, 0, 0, 0}, true, 3, L"", 0),
  };
  return drivers;
}

// Compares by position, so the order of the list counts as well.
void expect_same(const std::vector<entry>& actual, const std::vector<entry>& expected) {
  // A fatal assertion leaves this function, which keeps the loop from indexing past the end of a
  // shorter expected list.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "entry " << i);
    const entry& a = actual[i];
    const entry& e = expected[i];
    EXPECT_EQ(a.service_name, e.service_name);
    EXPECT_EQ(a.display_name, e.display_name);
    // A bytewise comparison works because the structure consists of DWORDs only, with no padding
    // between them.
    EXPECT_EQ(std::memcmp(&a.status, &e.status, sizeof(a.status)), 0);
    EXPECT_EQ(a.config_valid, e.config_valid);
    EXPECT_EQ(a.start_type, e.start_type);
    EXPECT_EQ(a.binary_path, e.binary_path);
    EXPECT_EQ(a.process_status_valid, e.process_status_valid);
    EXPECT_EQ(std::memcmp(&a.process_status, &e.process_status, sizeof(a.process_status)), 0);
  }
}

// The single entry a failed enumeration leaves.
entry error_entry(const wchar_t* text) {
  entry e;
  e.service_name = text;
  return e;
}

class ServiceList : public ::testing::Test {
 protected:
  // Built anew for each test; a test that needs other input sets the variable again in an inner
  // scope.
  test::env_scope provider_{"QEL_SERVICES_FILE", test::write_file(test::sandbox_path("services.txt"), kProvider)};
  p::testing::failure_scope faults_;
};

TEST_F(ServiceList, ServicesAndDriversFromProvider) {
  struct row {
    std::uint32_t type;
    const std::vector<entry>& expected;
  };
  for (const row& r : {row{p::SERVICE_WIN32, expected_services()}, row{p::SERVICE_DRIVER, expected_drivers()}}) {
    SCOPED_TRACE(r.type);
    expect_same(ServiceManager::EnumerateServicesDetailed(r.type), r.expected);
  }
}

TEST_F(ServiceList, SizeAskedAfreshWhileTheListGrows) {
  // Two buffer calls in a row answer 234 as when services were added meanwhile.
  p::testing::inject_failure("EnumServicesStatusW", p::ERROR_MORE_DATA, 3);
  // The first size query, the first buffer call and the size query after it use up the three
  // failures, so the list must come from a later pass of the loop in EnumerateServices.
  expect_same(ServiceManager::EnumerateServicesDetailed(p::SERVICE_WIN32), expected_services());
}

TEST_F(ServiceList, ServiceThatCannotBeOpenedKeepsItsStatus) {
  p::testing::inject_failure("OpenServiceW", p::ERROR_ACCESS_DENIED, -1, "cron");
  // A copy, because expected_services() returns a list shared by the tests. Only the details read
  // through the service handle change; name and status come from the enumeration itself.
  std::vector<entry> expected = expected_services();
  entry& cron = expected[0];
  cron.config_valid = false;
  cron.start_type = 0;
  cron.binary_path.clear();
  cron.process_status = {};
  cron.process_status_valid = false;
  expect_same(ServiceManager::EnumerateServicesDetailed(p::SERVICE_WIN32), expected);
}

TEST_F(ServiceList, FailuresBecomeOneEntry) {
  struct row {
    const char* provider;  // nullptr: the file is missing
    std::uint32_t type;
    const wchar_t* entry;
  };
  // The text shows which step failed and the number why: 2 for the missing file, 1065 when the
  // section for the asked type is absent, 87 for a type that is not accepted.
  const row rows[] = {
      {nullptr, p::SERVICE_WIN32, L"Unable to open the service control manager!: 2"},
      {"[list-units]\n", p::SERVICE_DRIVER, L"Unable to enumerate system services!: 1065"},
      {"[modules]\n", p::SERVICE_WIN32, L"Unable to enumerate system services!: 1065"},
      {"[modules]\n", 0x100, L"Unable to enumerate system services!: 87"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    const std::string path = test::sandbox_path("other.txt");
    if (r.provider) test::write_file(path, r.provider);
    // Hides the fixture's file for this row only. In the row without a provider the path names a
    // file that does not exist.
    const test::env_scope provider("QEL_SERVICES_FILE", path);
    expect_same(ServiceManager::EnumerateServicesDetailed(r.type), {error_entry(r.entry)});
    // Each row starts without the file, so none can read what an earlier one wrote.
    std::remove(path.c_str());
  }
}

TEST_F(ServiceList, EnumerationErrorKeepsItsCode) {
  // Unlike 234, code 5 does not lead to another try: the loop is not entered and the error is
  // thrown at once.
  p::testing::inject_failure("EnumServicesStatusW", p::ERROR_ACCESS_DENIED);
  expect_same(ServiceManager::EnumerateServicesDetailed(p::SERVICE_WIN32),
              {error_entry(L"Unable to enumerate system services!: 5")});
}

TEST_F(ServiceList, EmptyListHasNoEntries) {
  const test::env_scope provider("QEL_SERVICES_FILE",
                                 test::write_file(test::sandbox_path("empty.txt"), "[list-units]\n"));
  // The section is there but has no lines, which is a success with nothing in it; a missing
  // section is error 1065 instead.
  EXPECT_TRUE(ServiceManager::EnumerateServicesDetailed(p::SERVICE_WIN32).empty());
}

}  // namespace
}  // namespace qel::systools
