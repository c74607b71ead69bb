// Process tests of the single-instance lock: the real `bugreport` (built, or installed by
// `cmake --install`) run by root and by an ordinary account (uid 65534) in the test's sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program_run.h"
#include "app/testing/program_fixture.h"
#include "forked_holder.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::bugreport {
namespace {

namespace p = qel::platform;

using program_test::Has;
using program_test::Outcome;

constexpr const char* kWaiting = "Another instance detected, waiting for it to stop...";

// The lock's abstract socket address, for the holders a test plays.
sockaddr_un LockAddress(socklen_t& length) {
  const std::string place = root::to_narrow(p::NamedMutexPlace(kInstanceMutexName));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  place.copy(address.sun_path + 1, place.size() - 1, 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + place.size());
  return address;
}

// A copy of the test process, under the account "nobody" unless `same_account`, that does `hold`
// and then waits to be killed; ready() once `hold` has run (false when it failed).
class OtherAccountHolder : public test::forked_holder {
 public:
  explicit OtherAccountHolder(const std::function<bool()>& hold, bool same_account = false)
      : forked_holder([&hold] { return hold() ? char{1} : char{0}; },
                      [same_account] {
                        if (!same_account && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
                      }) {}
  bool ready() const { return answer() == 1; }
  void Stop() { kill(); }
};

class ProgramLock : public program_test::ProgramRun {
 protected:
  // The program installed by `cmake --install` into a fresh prefix in the sandbox, which every
  // account may reach.
  std::string Install() {
    std::filesystem::permissions(test::sandbox_root(), std::filesystem::perms(0755));
    const std::string prefix = test::sandbox_path("prefix");
    int status = -1;
    const std::string output = test::run_command(
        std::string("'") + QEL_CMAKE_COMMAND + "' --install '" + QEL_BUILD_DIR + "' --prefix '" + prefix + "' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
    return prefix + "/bin/bugreport";
  }
  // A folder in the sandbox that belongs to "nobody".
  static std::string NobodysFolder(const std::string& name) {
    const std::string folder = test::sandbox_path(name);
    std::filesystem::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    return folder;
  }
  static std::string LogOf(const std::string& folder) {
    std::ifstream file(folder + "/BugReport.log", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Waits (at most 30 seconds) until `condition` holds.
  static bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }
  // Whether the body of the request at `index` is the file `original`.
  ::testing::AssertionResult BodyIs(std::size_t index, const std::string& original) const {
    const std::vector<Json::Value> requests = service_->requests();
    if (index >= requests.size() || !requests[index].isMember("body"))
      return ::testing::AssertionFailure() << "no body at " << index;
    int differ = -1;
    test::run_command("gzip -dc '" + service_->record() + "/" + requests[index]["body"].asString() + "' | cmp -s - '" +
                          original + "'",
                      &differ);
    if (differ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the body at " << index << " is not " << original;
  }
  std::vector<std::string> RequestPaths() const {
    std::vector<std::string> paths;
    for (const Json::Value& request : service_->requests()) paths.push_back(request["path"].asString().substr(0, 6));
    return paths;
  }
};

std::string Arguments(const std::string& logs, const std::string& dumps) {
  return "--logpath '" + logs + "' --path '" + dumps + "' --silent --send dumps --guid test-1 --fraction 1";
}

// The test process holds the instance lock while a program run starts.
TEST_F(ProgramLock, ASecondInstanceWaitsForTheFirst) {
  p::HANDLE held = p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(p::GetLastError(), p::ERROR_SUCCESS);
  Outcome run;
  std::thread second([&] { run = Start(Common() + "--send dumps"); });
  // The run logs that it waits; it cannot finish while the lock is held.
  const bool waiting = WaitUntil([&] { return Has(LogOf(logs_), kWaiting); });
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(Has(LogOf(logs_), "Processing package type"));
  EXPECT_TRUE(p::ReleaseMutex(held));
  EXPECT_TRUE(p::CloseHandle(held));
  second.join();
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Previous instance finished, continuing..."));
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [0]."));
}

// An owner killed while a run waits leaves the lock abandoned to that run; one killed before a
// run starts leaves nothing behind (the kernel let its name go), so that run does not wait.
TEST_F(ProgramLock, AnOwnerKilledWhileARunWaitsLeavesItAbandoned) {
  const auto owner = [] {
    return std::make_unique<OtherAccountHolder>(
        [] { return p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName) != nullptr; }, ::geteuid() != 0);
  };
  std::unique_ptr<OtherAccountHolder> first = owner();
  ASSERT_TRUE(first->ready());
  Outcome run;
  std::thread waiting([&] { run = Start(Common() + "--send dumps"); });
  EXPECT_TRUE(WaitUntil([&] { return Has(LogOf(logs_), kWaiting); }));
  first->Stop();
  waiting.join();
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Mutex was abandoned by a previous instance"));

  std::unique_ptr<OtherAccountHolder> second = owner();
  ASSERT_TRUE(second->ready());
  second->Stop();
  Outcome next = Start(Common() + "--send dumps");
  EXPECT_EQ(next.code, exit_code::kNothingSent) << next.log;
  EXPECT_EQ(Count(next.log, kWaiting), 1u) << next.log;
  EXPECT_EQ(Count(next.log, "Mutex was abandoned"), 1u);
}

// The installed program, run by an ordinary account before any run as root, under a fresh
// QEL_ROOT whose run/ is root's and empty (as /run after a boot): it takes the lock, sends the
// dump once, and makes nothing there.
TEST_F(ProgramLock, AnOrdinaryAccountsFirstRunOfTheInstalledProgramSendsItsDump) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const std::string program = Install();
  std::filesystem::create_directories(test::sandbox_path("run"));
  const std::string logs = NobodysFolder("nobody-logs");
  const std::string dumps = NobodysFolder("nobody-dumps");
  const std::string dump = PlantDumpIn(dumps, "qel_ordinary.dmp");
  ASSERT_EQ(::chown(dump.c_str(), 65534, 65534), 0);
  Outcome run = Start(Arguments(logs, dumps), AsNobody(program), logs);
  EXPECT_EQ(run.code, exit_code::kSent) << run.output << run.log;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
  EXPECT_TRUE(BodyIs(1, dump));
  EXPECT_TRUE(std::filesystem::is_empty(test::sandbox_path("run")));
  Outcome again = Start(Arguments(logs, dumps), AsNobody(program), logs);
  EXPECT_EQ(again.code, exit_code::kNothingSent) << again.log;
  EXPECT_EQ(Requests("/V1/MD"), 1u);
}

// A run as root and one of an ordinary account, each with its own dump and history, either
// first: the first is held at its offer until the second certainly waits for the lock; then
// the first's offer and body come before the second's, and each dump is sent once.
TEST_F(ProgramLock, RunsOfRootAndAnOrdinaryAccountTakeTurnsWhicheverStartsFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const std::string program = Install();
  const std::string release = test::sandbox_path("release");
  for (const bool ordinary_first : {true, false}) {
    SCOPED_TRACE(ordinary_first ? "the ordinary account first" : "root first");
    const std::string tag = ordinary_first ? "-1" : "-2";
    std::filesystem::remove(release);
    StartService(R"({"metadata": [{"action": "hold", "until": ")" + release + R"("}, {"action": "send"}]})");
    struct Side {
      std::string logs, dumps, binary, dump;
    };
    Side ordinary{NobodysFolder("nobody-logs" + tag), NobodysFolder("nobody-dumps" + tag), AsNobody(program), ""};
    Side root_side{test::sandbox_path("root-logs" + tag), test::sandbox_path("root-dumps" + tag), "'" + program + "'",
                   ""};
    std::filesystem::create_directories(root_side.logs);
    ordinary.dump = PlantDumpIn(ordinary.dumps, "qel_ordinary.dmp", 64 * 1024 + 4);
    ASSERT_EQ(::chown(ordinary.dump.c_str(), 65534, 65534), 0);
    root_side.dump = PlantDumpIn(root_side.dumps, "qel_root.dmp", 80 * 1024 + 4);
    const Side& first = ordinary_first ? ordinary : root_side;
    const Side& second = ordinary_first ? root_side : ordinary;
    Outcome first_run, second_run;
    std::atomic<bool> second_done{false};
    std::thread first_thread([&] { first_run = Start(Arguments(first.logs, first.dumps), first.binary, first.logs); });
    const bool first_held = WaitForRequest("/V1/MD");
    std::thread second_thread([&] {
      second_run = Start(Arguments(second.logs, second.dumps), second.binary, second.logs);
      second_done = true;
    });
    const bool second_waited =
        WaitUntil([&] { return Has(LogOf(second.logs), kWaiting) || Requests("/V1/MD") >= 2 || second_done; });
    test::write_file(release, "");
    first_thread.join();
    second_thread.join();
    ASSERT_TRUE(first_held) << first_run.output << first_run.log;
    EXPECT_TRUE(second_waited);
    EXPECT_TRUE(Has(second_run.log, kWaiting)) << second_run.log;
    EXPECT_TRUE(Has(second_run.log, "Previous instance finished, continuing..."));
    EXPECT_EQ(first_run.code, exit_code::kSent) << first_run.output << first_run.log;
    EXPECT_EQ(second_run.code, exit_code::kSent) << second_run.output << second_run.log;
    EXPECT_EQ(RequestPaths(), (std::vector<std::string>{"/V1/MD", "/V1/PD", "/V1/MD", "/V1/PD"}));
    EXPECT_TRUE(BodyIs(1, first.dump));
    EXPECT_TRUE(BodyIs(3, second.dump));
  }
}

// Another account takes the lock's name first, as the program does, or with a socket of its own
// that does not listen, or that answers every waiter with bytes ("released" among them) and hangs
// up. Two runs as root over one dump and one history both wait while it holds the name; once it
// has stopped, they go on, and the dump is offered and sent once.
TEST_F(ProgramLock, AnotherAccountFirstNeitherLetsTwoRunsSendNorKeepsThemOutOnceStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const auto bound = [](bool listen, bool answer) {
    return [listen, answer] {
      socklen_t length = 0;
      const sockaddr_un address = LockAddress(length);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
      if (listen && ::listen(fd, 16) != 0) return false;
      if (!answer) return true;
      std::thread([fd] {
        const std::string bytes = "R" + std::string(4096, 'x');
        for (int link; (link = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ::send(link, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(link);
        }
      }).detach();
      return true;
    };
  };
  struct Case {
    const char* what;
    std::function<bool()> hold;
  };
  const Case cases[] = {
      {"takes it as the program does",
       [] { return p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName) != nullptr && p::GetLastError() == 0; }},
      {"holds the name with a socket that does not listen", bound(false, false)},
      {"answers every waiter with bytes and hangs up", bound(true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    StartService("{}");
    const std::string dump = PlantDump("qel_once.dmp");
    OtherAccountHolder other(c.hold);
    ASSERT_TRUE(other.ready());
    Outcome a, b;
    std::thread first([&] { a = Start(Common() + "--send dumps --guid test-1 --fraction 1"); });
    std::thread second([&] { b = Start(Common() + "--send dumps --guid test-1 --fraction 1"); });
    EXPECT_TRUE(WaitUntil([&] { return Count(LogOf(logs_), kWaiting) >= 2 || Requests("/V1/MD") > 0; }));
    EXPECT_EQ(Requests("/V1/MD"), 0u);
    other.Stop();
    first.join();
    second.join();
    EXPECT_EQ(Count(a.log, kWaiting), 2u) << a.log;
    EXPECT_EQ(Requests("/V1/MD"), 1u) << a.log;
    EXPECT_EQ(Requests("/V1/PD/"), 1u);
    EXPECT_EQ(std::max(a.code, b.code), exit_code::kSent) << a.output << b.output;
    EXPECT_EQ(std::min(a.code, b.code), exit_code::kNothingSent) << a.output << b.output;
    EXPECT_EQ(Count(Status(), "qel_once.dmp"), 1u) << Status();
  }
}

// A lock that cannot be opened, and a wait for the lock another run holds that fails: the run
// says on standard error (its one line under --silent) where the lock is, the system's reason
// and what to do, and ends with 5 having offered nothing; the dump stays.
TEST_F(ProgramLock, ALockThatCannotBeOpenedOrWaitedForEndsWith5AndOffersNothing) {
  const std::string place = root::to_narrow(p::NamedMutexPlace(kInstanceMutexName));
  struct Case {
    const char* fault;
    bool held;  // by the test process, so that the run waits
    std::string line;
    std::string log;
  };
  const Case cases[] = {
      {"lock-open", false,
       "BugReport cannot open its single-instance lock, the Unix socket '" + place +
           "' in the abstract namespace: Access is denied. (error 5). Nothing is sent; the payloads stay for a later "
           "run. If a sandbox or security policy keeps this account from making Unix-domain sockets, allow them; "
           "then run BugReport again.\n",
       "Failed to open BEXAL_WINQUAL_RUNNING_MUTEX with error 5"},
      {"lock-wait", true,
       "BugReport cannot wait for its single-instance lock, the Unix socket '" + place +
           "' in the abstract namespace: The system cannot open the file. (error 4). Nothing is sent; the payloads "
           "stay for a later run. Run BugReport again; if the wait fails again, see that this account may make and "
           "connect Unix-domain sockets.\n",
       "Wait failed with error 4294967295. Stopping."},
  };
  const std::string dump = PlantDump("qel_unlocked.dmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    p::HANDLE held = c.held ? p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName) : nullptr;
    if (c.held) {
      ASSERT_NE(held, nullptr);
    }
    Outcome run = StartWithFault(c.fault, "dumps");
    EXPECT_EQ(run.code, exit_code::kFailed) << run.log;
    EXPECT_EQ(run.output, c.line);
    EXPECT_TRUE(Has(run.log, c.log)) << run.log;
    EXPECT_EQ(Has(run.log, kWaiting), c.held);
    EXPECT_FALSE(Has(run.log, "Processing package type"));
    EXPECT_EQ(service_->requests().size(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dump));
    EXPECT_EQ(Status(), "");
    if (held != nullptr) {
      EXPECT_TRUE(p::CloseHandle(held));
    }
  }
}

}  // namespace
}  // namespace qel::bugreport
