// The registry across processes (regtool in a child process) and change notifications.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handleapi.h"
#include "platform/ntregapi.h"
#include "platform/registry/registry_locations.h"
#include "platform/synchapi.h"
#include "platform/testing/registry_work.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using testing::create_key;
using testing::open_key;
using testing::query_bytes;
using testing::regtool;
using testing::set_dword;
using testing::utf16z;

// Generous: a change is seen within a poll interval; this only bounds a broken build.
constexpr DWORD notification_wait_ms = 20000;

// Manual-reset and initially unsignalled: a wait does not consume the signal, so a test can look
// at the same event twice.
HANDLE new_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

DWORD value_count(HKEY key) {
  DWORD values = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  return values;
}

TEST(RegistryProcesses, ValueWrittenByAnotherProcessIsRead) {
  int status = -1;
  // The tool gets UTF-8: C3 BC is ü and C3 9F is ß. The space after \x9F also ends the escape; the
  // d of "dich" is a hex digit and would otherwise be read into it.
  regtool("set 'HKLM\\SOFTWARE\\Shared' Greeting REG_SZ 'gr\xC3\xBC\xC3\x9F dich'", &status);
  ASSERT_EQ(status, 0);
  regtool("set 'HKLM\\SOFTWARE\\Shared' Count REG_DWORD 0x2A", &status);
  ASSERT_EQ(status, 0);
  HKEY key = open_key(HKEY_LOCAL_MACHINE, L"software\\shared", KEY_READ);
  DWORD type = 0;
  EXPECT_EQ(query_bytes(key, L"greeting", &type), utf16z(L"gr\u00FC\u00DF dich"));
  EXPECT_EQ(type, REG_SZ);
  // 0x2A as the four little-endian bytes of a DWORD. The explicit length keeps the zero bytes, at
  // which a string built from the literal alone would stop.
  EXPECT_EQ(query_bytes(key, L"Count", &type), std::string("\x2A\0\0\0", 4));
  RegCloseKey(key);

  // And the other way round, with a missing value reported by the tool's status.
  HKEY mine = create_key(HKEY_CURRENT_USER, L"Software\\Mine");
  set_dword(mine, L"Answer", 42);
  RegCloseKey(mine);
  EXPECT_EQ(regtool("get 'HKCU\\Software\\Mine' answer", &status), "42\n");
  EXPECT_EQ(status, 0);
  regtool("get 'HKCU\\Software\\Mine' nothing 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
}

// What this process sees of a key: the value "Count" and the number of subkeys through the
// handle it keeps, then "Count" through a new handle ("1018" and "open 2" are statuses).
std::string seen_through(HKEY kept, const wchar_t* path) {
  // Gives the status as text if the query fails, otherwise the first byte of the data. That byte
  // is the whole number for the counts used here (1 to 6), as a DWORD is stored lowest byte first.
  auto count_of = [](HKEY key) {
    LSTATUS status = 0;
    const std::string bytes = query_bytes(key, L"Count", nullptr, &status);
    return status != 0 ? std::to_string(status) : std::to_string(static_cast<unsigned char>(bytes.at(0)));
  };
  DWORD sub_keys = 0;
  const LSTATUS info = RegQueryInfoKeyW(kept, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  std::string text = count_of(kept) + " " + (info != 0 ? std::to_string(info) : std::to_string(sub_keys)) + " / ";
  HKEY fresh = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &fresh);
  if (opened != 0) return text + "open " + std::to_string(opened);
  text += count_of(fresh);
  RegCloseKey(fresh);
  // A key that is missing in both stores, so that every look has run the same statements.
  HKEY nowhere = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept\\Nowhere", 0, KEY_READ, &nowhere), 2);
  return text;
}

// A void function, because ASSERT_EQ needs one to return from. The arguments go into the message
// since one row can run several commands.
void run_regtool(const std::string& arguments) {
  int status = -1;
  regtool(arguments, &status);
  ASSERT_EQ(status, 0) << arguments;
}

// The store prepares each statement once and keeps it: a look-up after another process changed
// the key, its values or the schema answers from what that process committed, with no new
// statement.
TEST(RegistryProcesses, KeptStatementsSeeWhatAnotherProcessChangedBetweenTwoLookUps) {
  const std::string key = "'HKLM\\SOFTWARE\\Kept\\Key'";
  const wchar_t* path = L"SOFTWARE\\Kept\\Key";
  // Runs nothing yet: the command is copied into the closure, because it must run between the two
  // looks of its row and not while the table is built.
  auto tool = [](std::string arguments) { return [arguments] { run_regtool(arguments); }; };
  // Changes the schema over a connection of its own, behind the back of the store's kept
  // statements. The new table stays in the database and a second CREATE TABLE would fail, so only
  // one row can use this.
  auto schema_change = [] {
    sqlite3* other = nullptr;
    ASSERT_EQ(
        sqlite3_open(detail::registry::locate_hive(detail::registry::hive_kind::machine).database.c_str(), &other),
        SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE main.added(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  struct row {
    const char* change;
    std::string set_up;  // regtool arguments
    std::function<void()> change_it;
    std::string before, after;
  };
  // "1 0 / 1" reads: Count is 1 with no subkeys through the kept handle, and 1 through a new one.
  // After a deleted value both handles give status 2; after a deleted key the kept one gives 1018
  // twice and a new open fails with 2.
  const row rows[] = {
      {"value changed", "set " + key + " Count REG_DWORD 1", tool("set " + key + " Count REG_DWORD 2"), "1 0 / 1",
       "2 0 / 2"},
      {"value deleted", "set " + key + " Count REG_DWORD 1", tool("del " + key + " Count"), "1 0 / 1", "2 0 / 2"},
      {"value added", "set " + key + " Other REG_DWORD 1", tool("set " + key + " Count REG_DWORD 3"), "2 0 / 2",
       "3 0 / 3"},
      {"subkey added", "set " + key + " Count REG_DWORD 1", tool("set 'HKLM\\SOFTWARE\\Kept\\Key\\Sub' X REG_DWORD 1"),
       "1 0 / 1", "1 1 / 1"},
      {"key deleted", "set " + key + " Count REG_DWORD 1", tool("del " + key), "1 0 / 1", "1018 1018 / open 2"},
      {"key deleted and made again", "set " + key + " Count REG_DWORD 1",
       [&] {
         // The path exists again at the second look, but the kept handle belongs to the deleted
         // key and answers 1018, while a new handle reads the 4.
         run_regtool("del " + key);
         run_regtool("set " + key + " Count REG_DWORD 4");
       },
       "1 0 / 1", "1018 1018 / 4"},
      {"volatile key deleted", "set " + key + " Count REG_DWORD 5 --volatile", tool("del " + key), "5 0 / 5",
       "1018 1018 / open 2"},
      {"schema changed by another connection", "set " + key + " Count REG_DWORD 6", schema_change, "6 0 / 6",
       "6 0 / 6"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.change);
    // Removes whatever the previous row left. There may be nothing to delete, so "|| true" gives
    // the status 0 that run_regtool demands.
    run_regtool("del 'HKLM\\SOFTWARE\\Kept' 2>/dev/null || true");
    run_regtool(r.set_up);
    HKEY kept = open_key(HKEY_LOCAL_MACHINE, path, KEY_READ);
    // This look also prepares the statements that both looks need, so the second one can be held
    // to preparing none.
    EXPECT_EQ(seen_through(kept, path), r.before);
    r.change_it();
    const std::uint64_t prepared = testing::registry_statements_prepared();
    EXPECT_EQ(seen_through(kept, path), r.after);
    EXPECT_EQ(testing::registry_statements_prepared(), prepared);
    RegCloseKey(kept);
  }
}

TEST(RegistryProcesses, VolatileKeysAreAbsentForAnotherBootId) {
  int status = -1;
  // Makes SOFTWARE persistent first: a volatile create makes missing parent keys volatile too, and
  // the key would then be absent under the other boot id.
  regtool("set 'HKLM\\SOFTWARE' Marker REG_DWORD 1", &status);
  ASSERT_EQ(status, 0);
  regtool("set 'HKLM\\SOFTWARE\\Session' Pid REG_DWORD 7 --volatile", &status);
  ASSERT_EQ(status, 0);
  // Subkeys come first, in brackets; a value shows its name, type number and data, so "4 1" is a
  // REG_DWORD of 1.
  EXPECT_EQ(regtool("list 'HKLM\\SOFTWARE'", &status), "[Session]\nMarker = 4 1\n");
  ::setenv("QEL_BOOT_ID", "another-boot", 1);
  EXPECT_EQ(regtool("list 'HKLM\\SOFTWARE'", &status), "Marker = 4 1\n");
  ::unsetenv("QEL_BOOT_ID");
  EXPECT_EQ(status, 0);
}

TEST(RegistryProcesses, TwoProcessesWritingOneHiveLoseNoWrite) {
  constexpr int per_process = 150;
  const std::string tool = testing::regtool_path();
  std::vector<FILE*> children;
  for (const char* prefix : {"first", "second"}) {
    const std::string command = tool + " fill 'HKLM\\SOFTWARE\\Busy' " + prefix + " " + std::to_string(per_process);
    // popen does not wait for the child, so both can write at the same time; pclose below waits
    // and gives the exit status.
    children.push_back(::popen(command.c_str(), "r"));
    ASSERT_NE(children.back(), nullptr);
  }
  for (FILE* child : children) EXPECT_EQ(::pclose(child), 0);
  HKEY key = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Busy", KEY_READ);
  // Two prefixes with 150 values each make 300 distinct names, so a lost write shows as a smaller
  // count.
  EXPECT_EQ(value_count(key), 2u * per_process);
  EXPECT_EQ(query_bytes(key, L"second149"), std::string("\x95\0\0\0", 4));
  RegCloseKey(key);
}

// The first use of a store by many processes at once: each sets the new databases up (and
// switches them to WAL) while the others do, and no write fails for it.
TEST(RegistryProcesses, ProcessesSettingUpANewStoreAtOnceLoseNoWrite) {
  constexpr int processes = 8, per_process = 3, rounds = 4;
  const std::string tool = testing::regtool_path();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // A new root for each round, since only a store that does not exist yet has to be set up.
    const std::string root = test::sandbox_path("store" + std::to_string(round));
    std::vector<FILE*> children;
    for (int child = 0; child < processes; ++child) {
      // QEL_ROOT is set for the child's command alone. The prefixes p0_ to p7_ keep the value
      // names apart, and 2>&1 brings error text into the pipe for the failure message.
      const std::string command = "QEL_ROOT='" + root + "' " + tool + " fill 'HKLM\\SOFTWARE\\New' p" +
                                  std::to_string(child) + "_ " + std::to_string(per_process) + " 2>&1";
      children.push_back(::popen(command.c_str(), "r"));
      ASSERT_NE(children.back(), nullptr);
    }
    // Reads each pipe to its end before pclose closes it: the text is needed for the message, and
    // a child still writing to a closed pipe would fail for that reason alone.
    for (FILE* child : children) {
      std::string output;
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, child) != nullptr) output += buffer;
      EXPECT_EQ(::pclose(child), 0) << output;
    }
    int status = -1;
    // The listing has one line per value, so 8 processes with 3 values each must give 24.
    const std::string listing =
        test::run_command("QEL_ROOT='" + root + "' " + tool + " list 'HKLM\\SOFTWARE\\New' | wc -l", &status);
    EXPECT_EQ(std::stoi(listing), processes * per_process);
  }
}

TEST(RegistryNotification, ChangeByAnotherProcessSignalsTheEvent) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Watched");
  HANDLE event = new_event();
  // Registered before the tool runs: a watch starts from the last change log entry of that moment,
  // so an earlier write would not signal it.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), 0);
  int status = -1;
  regtool("set 'HKLM\\SOFTWARE\\Watched' Value REG_DWORD 1", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(WaitForSingleObject(event, notification_wait_ms), WAIT_OBJECT_0);
  CloseHandle(event);
  RegCloseKey(key);
}

TEST(RegistryNotification, DeletionOfTheKeySignalsWhateverTheFilter) {
  struct row {
    const char* how;
    bool by_child_process;
  };
  // Both rows delete the parent "Doomed" and not the watched key by name. The filter asks for
  // value changes only, but matches() reports a vanished key or ancestor before it looks at the
  // filter.
  for (const row& r : {row{"regtool del", true}, row{"RegDeleteTreeW", false}}) {
    SCOPED_TRACE(r.how);
    HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Doomed\\Key");
    HANDLE event = new_event();
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), 0);
    if (r.by_child_process) {
      int status = -1;
      regtool("del 'HKLM\\SOFTWARE\\Doomed'", &status);
      ASSERT_EQ(status, 0);
    } else {
      ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Doomed"), 0);
    }
    EXPECT_EQ(WaitForSingleObject(event, notification_wait_ms), WAIT_OBJECT_0);
    // The handle is still open but its key is gone, so a new watch is refused with 1018.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE),
              static_cast<LSTATUS>(ERROR_KEY_DELETED));
    CloseHandle(event);
    RegCloseKey(key);
  }
}

TEST(RegistryNotification, FilterAndSubtreeChooseWhatSignals) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Filtered");
  HKEY child = create_key(key, L"Child");
  struct watch {
    const char* what;
    BOOL subtree;
    DWORD filter;
    bool fires_on_child_value;
    HANDLE event;
  };
  // The order matters: the waits below pick the watches by index, 2 for the one that fires first,
  // then 0 and 1.
  std::vector<watch> watches = {
      {"names only", TRUE, REG_NOTIFY_CHANGE_NAME, false, nullptr},
      {"values of the key only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, false, nullptr},
      {"values of the subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET, true, nullptr},
  };
  for (auto& w : watches) {
    w.event = new_event();
    ASSERT_EQ(RegNotifyChangeKeyValue(key, w.subtree, w.filter, w.event, TRUE), 0);
  }
  set_dword(child, L"v", 1);
  // All watches of a hive see the same changes in one pass: once the subtree watch fired, the
  // others had their chance and must not have fired.
  ASSERT_EQ(WaitForSingleObject(watches[2].event, notification_wait_ms), WAIT_OBJECT_0);
  // A wait of zero milliseconds only reads the state. The subtree event still reads as signalled
  // after the wait above because it is manual-reset.
  for (const auto& w : watches) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(WaitForSingleObject(w.event, 0) == WAIT_OBJECT_0, w.fires_on_child_value);
  }
  // A new subkey below the child is a name change in the subtree; a value of the key itself is
  // a last-set change of the key.
  RegCloseKey(create_key(child, L"Grandchild"));
  // Watches 0 and 1 are still registered, since an unmatched change leaves a watch in place.
  set_dword(key, L"own", 1);
  EXPECT_EQ(WaitForSingleObject(watches[0].event, notification_wait_ms), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(watches[1].event, notification_wait_ms), WAIT_OBJECT_0);
  for (auto& w : watches) CloseHandle(w.event);
  RegCloseKey(child);
  RegCloseKey(key);
}

TEST(RegistryNotification, ClosingTheHandleSignalsAndSynchronousCallsBlockUntilAChange) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Closing");
  HANDLE event = new_event();
  ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME, event, TRUE), 0);
  RegCloseKey(key);
  // No time is allowed here: the event must already be set when RegCloseKey returns, without
  // waiting for a poll.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);

  event = new_event();
  // 0x40 is no bit that filter_of knows, so the call is refused before the key is resolved.
  EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, FALSE, 0x40, event, TRUE),
            static_cast<LSTATUS>(ERROR_INVALID_PARAMETER));
  CloseHandle(event);
  HKEY reader = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Closing", KEY_QUERY_VALUE);
  // The missing KEY_NOTIFY right is found before the wait begins; otherwise this synchronous call
  // would block.
  EXPECT_EQ(RegNotifyChangeKeyValue(reader, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, FALSE),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(reader);
}

TEST(RegistryNotificationConcurrency, SynchronousWaitEndsWithAChangeFromAnotherThread) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sync");
  HANDLE registered = new_event();
  // The event doubles as a run flag: set, it starts the writer and keeps it writing; reset, it
  // ends the loop. It has to be manual-reset, or the writer's own waits would clear it.
  std::thread writer([&] {
    WaitForSingleObject(registered, INFINITE);
    // The waiter may not have registered yet; keep writing until it is done.
    for (DWORD i = 0; WaitForSingleObject(registered, 0) == WAIT_OBJECT_0; ++i) {
      set_dword(key, L"tick", i);
      Sleep(5);
    }
  });
  SetEvent(registered);
  EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), 0);
  // Must come before join, because the writer goes on until this reset.
  ResetEvent(registered);
  writer.join();
  CloseHandle(registered);
  RegCloseKey(key);
}

TEST(RegistryConcurrency, ThreadsWritingOneKeyLoseNoWrite) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Threads");
  constexpr int threads = 4, per_thread = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([key, t] {
      // A null path opens the same key again, so each thread writes through its own handle.
      HKEY own = open_key(key, nullptr, KEY_SET_VALUE);
      for (int i = 0; i < per_thread; ++i)
        set_dword(own, (L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i)).c_str(), i);
      RegCloseKey(own);
    });
  }
  for (auto& w : writers) w.join();
  // Names run from t0_0 to t3_49 without a clash, so 4 threads with 50 writes each leave 200
  // values.
  EXPECT_EQ(value_count(key), static_cast<DWORD>(threads * per_thread));
  RegCloseKey(key);
}

}  // namespace
}  // namespace qel::platform
