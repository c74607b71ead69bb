#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_scope.h"
#include "forked_holder.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

constexpr const wchar_t* kName = L"Global\\TestMutex-1";

// The abstract socket address NamedMutexPlace names ("@..."), for the holders a test plays.
struct RawAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
RawAddress RawAddressOf(const wchar_t* name) {
  const std::string place = unicode::wide_to_utf8(NamedMutexPlace(name));
  RawAddress a;
  a.address.sun_family = AF_UNIX;
  place.copy(a.address.sun_path + 1, place.size() - 1, 1);
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + place.size());
  return a;
}
int RawSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// A socket of the test's own that holds the mutex's name; listening with `backlog` unless it is
// negative. -1 when the name is taken.
int HoldName(const wchar_t* name, int backlog) {
  const RawAddress a = RawAddressOf(name);
  const int fd = RawSocket();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) return ::close(fd), -1;
  if (backlog >= 0 && ::listen(fd, backlog) != 0) return ::close(fd), -1;
  return fd;
}
int LinkTo(const wchar_t* name) {
  const RawAddress a = RawAddressOf(name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) return ::close(fd), -1;
  return fd;
}

// The abstract socket names /proc/net/unix lists, "@..." each.
std::vector<std::string> AbstractNames() {
  std::vector<std::string> names;
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);)
    if (const std::size_t at = line.find(" @"); at != std::string::npos) names.push_back(line.substr(at + 1));
  return names;
}
bool Listed(const std::wstring& place) {
  const std::string text = unicode::wide_to_utf8(place);
  for (const std::string& name : AbstractNames())
    if (name == text) return true;
  return false;
}

// A copy of this process that runs a body and then waits to be killed.
using Holder = test::forked_holder;

// 'y' when the copy took the mutex, else a letter for what it got.
char TakeIt() {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
  if (mutex == nullptr) return 'n';
  return GetLastError() == ERROR_SUCCESS ? 'y' : 'e';
}

void AsNobody() {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
}

// Runs `body` in a copy of this process under the account "nobody"; its exit status.
template <typename Body>
int AsAnotherAccount(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    AsNobody();
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(NamedMutex, ASecondHandleWaitsUntilTheOwnerReleases) {
  HANDLE first = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(second, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(second));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_EQ(WaitForSingleObject(second, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // already owned
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
}

// An owner that ends still owning (its handle closed, its process killed) abandons the mutex to
// the handle that waits; one that ended before anybody waited leaves nothing behind.
TEST(NamedMutex, AnOwnerThatEndsOwningAbandonsItToItsWaiter) {
  {
    SCOPED_TRACE("the owner's handle closed");
    HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(owner, nullptr);
    HANDLE next = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(owner));
    EXPECT_EQ(WaitForSingleObject(next, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(next));
    EXPECT_TRUE(CloseHandle(next));
  }
  {
    SCOPED_TRACE("the owner's process killed");
    Holder holder(TakeIt);
    ASSERT_EQ(holder.answer(), 'y');
    HANDLE next = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    holder.kill();
    EXPECT_EQ(WaitForSingleObject(next, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(next));
    EXPECT_TRUE(CloseHandle(next));
  }
  {
    SCOPED_TRACE("killed before anybody waited");
    Holder holder(TakeIt);
    ASSERT_EQ(holder.answer(), 'y');
    holder.kill();
    HANDLE clean = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(ReleaseMutex(clean));
    EXPECT_TRUE(CloseHandle(clean));
  }
}

// What the owner's socket says on the waiter's link as it goes decides: the word "released"
// first is a release, another byte or none an owner that died (abandoned).
TEST(NamedMutex, TheOwnersLastWordDecidesWhetherItWasAbandoned) {
  const std::pair<std::string, DWORD> cases[] = {
      {"R", WAIT_OBJECT_0}, {"Rest", WAIT_OBJECT_0}, {"X", WAIT_ABANDONED}, {"", WAIT_ABANDONED}};
  for (const auto& [word, expected] : cases) {
    SCOPED_TRACE(word);
    const int holder = HoldName(kName, SOMAXCONN);
    ASSERT_GE(holder, 0);
    HANDLE waiter = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(waiter, nullptr);
    ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    const int link = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(link, 0);
    if (!word.empty()) {
      ASSERT_EQ(::send(link, word.data(), word.size(), MSG_NOSIGNAL), static_cast<ssize_t>(word.size()));
    }
    ::close(link);
    ::close(holder);
    EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), expected);
    EXPECT_TRUE(CloseHandle(waiter));
  }
}

// The lock is the abstract socket name NamedMutexPlace gives, listed by the kernel while it is
// owned and gone once released; nothing is made on disk.
TEST(NamedMutex, TheLockIsTheAbstractSocketNameItsPlaceGives) {
  const std::wstring place = NamedMutexPlace(kName);
  EXPECT_EQ(place.rfind(L"@qel-lock/", 0), 0u) << unicode::wide_to_utf8(place);
  EXPECT_EQ(place.size(), std::wstring(L"@qel-lock/").size() + 16 + 1 + std::wstring(kName).size());
  EXPECT_TRUE(place.ends_with(std::wstring(L"/") + kName));
  {
    test::env_scope machine("QEL_ROOT", std::nullopt);
    EXPECT_EQ(NamedMutexPlace(kName), std::wstring(L"@qel-lock/") + kName);
  }
  EXPECT_FALSE(Listed(place));
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(Listed(place));
  EXPECT_TRUE(ReleaseMutex(owner));
  EXPECT_FALSE(Listed(place));
  EXPECT_TRUE(CloseHandle(owner));
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(test::sandbox_root()))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"tmp"});
}

// Two handles are the same lock when the name and the sandbox's folder (QEL_ROOT, by its text
// spelt one way) are the same; each part differs alone here.
TEST(NamedMutex, OnlyTheSameNameUnderTheSameRootIsTheSameLock) {
  const std::string root = test::sandbox_root();
  const std::wstring machine_name = L"Global\\TestMutex-machine-" + std::to_wstring(::getpid());
  struct Case {
    const char* what;
    std::wstring held;  // under the sandbox
    std::wstring name;
    std::optional<std::string> root;
    bool same;
  };
  const Case cases[] = {
      {"the same name and root", kName, kName, root, true},
      {"the root with a trailing separator", kName, kName, root + "/", true},
      {"the root spelt with . and a double separator", kName, kName, root + "/./tmp/..//", true},
      {"another name", kName, L"Global\\TestMutex-2", root, false},
      {"the name in another case", kName, L"Global\\testmutex-1", root, false},
      {"the name with another prefix", kName, L"Local\\TestMutex-1", root, false},
      {"another root", kName, kName, root + "/tmp", false},
      {"the machine's own", machine_name, machine_name, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE held = CreateMutexW(nullptr, TRUE, c.held.c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    {
      test::env_scope other("QEL_ROOT", c.root);
      HANDLE second = CreateMutexW(nullptr, TRUE, c.name.c_str());
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(GetLastError(), c.same ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      EXPECT_EQ(WaitForSingleObject(second, 0), c.same ? WAIT_TIMEOUT : WAIT_OBJECT_0);
      EXPECT_TRUE(CloseHandle(second));
    }
    EXPECT_TRUE(ReleaseMutex(held));
    EXPECT_TRUE(CloseHandle(held));
  }
  // Names are kept per socket type: another account's datagram or packet socket of the name
  // holds nothing.
  for (const int type : {SOCK_DGRAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type);
    const RawAddress a = RawAddressOf(kName);
    const int other = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&a.address), a.length), 0);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(mutex));
    ::close(other);
  }
}

// The name must fit a socket address (107 bytes with the prefix); unnamed mutexes are not kept.
TEST(NamedMutex, NamesThatCannotBeHeld) {
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, L""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  const std::size_t prefix = NamedMutexPlace(L"x").size() - 2;  // less the place's "@" and the name
  const std::wstring longest(107 - prefix, L'n');
  HANDLE fits = CreateMutexW(nullptr, TRUE, longest.c_str());
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(Listed(NamedMutexPlace(longest.c_str())));
  EXPECT_TRUE(CloseHandle(fits));
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, (longest + L"n").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// Whatever holds the name (an owner of the layer, or a socket of any account that does not
// listen, lets its backlog fill, or answers each link with bytes, "released" among them, and
// hangs up), a timed wait times out after its time and the name is taken once the holder lets go.
// A holder that answers and hangs up is linked to at most once per pause (10 ms).
TEST(NamedMutex, ATimedWaitOutlastsEveryKindOfHolderAndTakesTheNameAfter) {
  struct Case {
    const char* what;
    int backlog;  // -1: does not listen
    bool answers;
  };
  const Case cases[] = {{"a socket that does not listen", -1, false},
                        {"a listener whose backlog is full", 0, false},
                        {"a listener that writes and hangs up", SOMAXCONN, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int holder = HoldName(kName, c.backlog);
    ASSERT_GE(holder, 0);
    std::vector<int> filling;
    if (c.backlog == 0)
      for (int fd; filling.size() < 8 && (fd = LinkTo(kName)) >= 0;) filling.push_back(fd);
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread answering;
    if (c.answers) {
      answering = std::thread([&] {
        const std::string bytes = "R" + std::string(64 * 1024, 'x');
        for (int link; !stop && (link = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ++answered;
          ::send(link, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(link);
        }
      });
    }
    HANDLE waiter = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(waiter, 300), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    if (c.answers) {
      EXPECT_GE(answered.load(), 1);
      EXPECT_LE(answered.load(), 300 / 10 + 2);
      stop = true;
      ::shutdown(holder, SHUT_RDWR);
      answering.join();
    }
    ::close(holder);
    for (int fd : filling) ::close(fd);
    const DWORD taken = WaitForSingleObject(waiter, INFINITE);
    EXPECT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;
    EXPECT_TRUE(ReleaseMutex(waiter));
    EXPECT_TRUE(CloseHandle(waiter));
  }
}

// A holder that took the waiter's link and lets the name go but keeps the link open: the waiter
// still takes the name, since it tries it at intervals (200 ms) while linked too.
TEST(NamedMutex, AWaiterTakesTheNameAHolderLetGoWhileKeepingItsLink) {
  testing::failure_scope faults;
  int holder = HoldName(kName, SOMAXCONN);
  ASSERT_GE(holder, 0);
  HANDLE waiter = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(waiter, nullptr);
  ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  const int link = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);  // the waiter's, made by CreateMutexW
  ASSERT_GE(link, 0);
  // Once the wait watches its link: the name goes, the link stays.
  testing::inject_action(
      "WaitForSingleObject", [&] { ::close(std::exchange(holder, -1)); }, 1, "TestMutex-1");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(waiter, 20'000), WAIT_OBJECT_0);
  // Long before the wait's own end, when it would try the name a last time anyway.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(holder, -1);
  ::close(link);
  EXPECT_TRUE(ReleaseMutex(waiter));
  EXPECT_TRUE(CloseHandle(waiter));
}

// A program the owner starts does not inherit the name: once the owner lets go, the name is
// free although the program still runs.
TEST(NamedMutex, ProgramsTheOwnerStartsDoNotHoldIt) {
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  EXPECT_EQ(::read(exec_done[0], &byte, 1), 0);  // the end closed by the exec
  ::close(exec_done[0]);
  EXPECT_TRUE(CloseHandle(owner));
  HANDLE next = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(next));
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

// Root and an ordinary account share the lock, whichever takes it first; the ordinary account
// needs nothing made for it (a fresh sandbox whose run/ is root's and empty, as /run after a
// boot), and an ordinary owner that is killed frees it.
TEST(NamedMutexAccounts, RootAndAnotherAccountShareTheLockWhicheverComesFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  std::filesystem::create_directories(test::sandbox_path("run"));
  {
    SCOPED_TRACE("the other account first");
    Holder other(TakeIt, AsNobody);
    ASSERT_EQ(other.answer(), 'y');
    EXPECT_TRUE(std::filesystem::is_empty(test::sandbox_path("run")));
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    other.kill();
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
  }
  {
    SCOPED_TRACE("root first");
    HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(AsAnotherAccount([] {
                HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
                if (mutex == nullptr) return 10 + static_cast<int>(GetLastError() % 80);
                if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;
                return WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT ? 0 : 3;
              }),
              0);
    EXPECT_TRUE(ReleaseMutex(owner));
    // Free: the other account takes it and releases it.
    EXPECT_EQ(AsAnotherAccount([] {
                HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
                if (mutex == nullptr) return 10 + static_cast<int>(GetLastError() % 80);
                if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 4;
                return ReleaseMutex(mutex) && CloseHandle(mutex) ? 0 : 5;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(owner, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(owner));
    EXPECT_TRUE(CloseHandle(owner));
  }
}

// The one place where processes miss each other: another network namespace has names of its own.
TEST(NamedMutexAccounts, AnotherNetworkNamespaceHasLocksOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  Holder elsewhere(TakeIt, [] {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(91);
  });
  if (elsewhere.answer() == 0) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(elsewhere.answer(), 'y');
  EXPECT_TRUE(ReleaseMutex(owner));
  EXPECT_TRUE(CloseHandle(owner));
}

// Threads with handles of their own take the mutex one at a time; timed waits among them time
// out and try again.
TEST(NamedMutexConcurrency, HandlesOfManyThreadsTakeItInTurn) {
  std::atomic<int> inside{0}, most{0}, rounds{0};
  const auto run = [&](bool timed) {
    for (int round = 0; round < 25; ++round) {
      HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
      if (mutex == nullptr) return;
      if (GetLastError() == ERROR_ALREADY_EXISTS) {
        DWORD waited;
        while ((waited = WaitForSingleObject(mutex, timed ? 1 : INFINITE)) == WAIT_TIMEOUT) {
        }
        if (waited != WAIT_OBJECT_0) return (void)CloseHandle(mutex);
      }
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      --inside;
      ++rounds;
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(run, i == 0);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(rounds.load(), 100);
  EXPECT_EQ(most.load(), 1);
}

// Ownership belongs to the handle: two threads waiting on one handle both return once it is
// taken, and it is released once.
TEST(NamedMutexConcurrency, TwoThreadsWaitingOnOneHandleBothFindItOwned) {
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  HANDLE shared = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  std::atomic<DWORD> first{WAIT_FAILED}, second{WAIT_FAILED};
  std::thread a([&] { first = WaitForSingleObject(shared, INFINITE); });
  std::thread b([&] { second = WaitForSingleObject(shared, INFINITE); });
  EXPECT_TRUE(ReleaseMutex(owner));
  a.join();
  b.join();
  EXPECT_EQ(first.load(), WAIT_OBJECT_0);
  EXPECT_EQ(second.load(), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(shared));
  EXPECT_FALSE(ReleaseMutex(shared));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_TRUE(CloseHandle(shared));
  EXPECT_TRUE(CloseHandle(owner));
}

}  // namespace
}  // namespace qel::platform
