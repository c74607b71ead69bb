#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/login_sessions.h"
#include "platform/winerror.h"
#include "platform/wtsapi32.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

// The oracle: the kernel's own file, 4294967295 meaning no login session.
DWORD KernelSessionOfSelf() {
  std::ifstream in("/proc/self/sessionid");
  unsigned long long value = 0;
  in >> value;
  return value >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
}

TEST(Sessions, ProcessIdToSessionIdReadsTheLoginSession) {
  DWORD session = 12345;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, KernelSessionOfSelf());
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session)) << "no such process";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), nullptr));
}

// A child that sleeps until it is killed, at the latest when the test process ends.
pid_t SleepingChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

DWORD KernelSessionOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  unsigned long long value = 0;
  in >> value;
  return value >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
}

TEST(Sessions, AProcessThatHasGoneHasNoSessionAnyMore) {
  std::vector<pid_t> children;
  for (int i = 0; i < 12; ++i) children.push_back(SleepingChild());  // more than the layer keeps open
  const auto ask = [](pid_t child) {
    DWORD session = 12345;
    const bool read = ProcessIdToSessionId(static_cast<DWORD>(child), &session);
    return read ? std::optional<DWORD>(session) : std::nullopt;
  };
  for (int round = 0; round < 2; ++round) {
    for (const pid_t child : children) {
      SCOPED_TRACE(child);
      ASSERT_GT(child, 0);
      EXPECT_EQ(ask(child), KernelSessionOf(child));
    }
  }
  // The last ones asked about, asked again after they have gone and been reaped.
  for (std::size_t i = children.size(); i-- > 0;) {
    SCOPED_TRACE(children[i]);
    ::kill(children[i], SIGKILL);
    ::waitpid(children[i], nullptr, 0);
    EXPECT_EQ(ask(children[i]), std::nullopt) << "no such process";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(ask(getpid()), KernelSessionOfSelf());
}

// Servers ask for their callers' sessions side by side: more processes than the layer keeps
// open, so that files leave the table while other threads read them, and half of them ended
// half-way through. A file closed under a reader would fail a read that must succeed, or read
// a descriptor opened meanwhile for something else.
TEST(SessionsConcurrency, CallersAskingSideBySideGetEachProcessSession) {
  std::vector<pid_t> children;
  for (int i = 0; i < 12; ++i) children.push_back(SleepingChild());
  for (const pid_t child : children) ASSERT_GT(child, 0);
  const DWORD expected = KernelSessionOf(children.front());
  std::atomic<std::size_t> ended{0};  // children[0, ended) are gone and reaped
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::size_t gone = ended.load();
        const std::size_t at = static_cast<std::size_t>(t + i) % children.size();
        DWORD session = 12345;
        const bool read = ProcessIdToSessionId(static_cast<DWORD>(children[at]), &session);
        const bool lives = at >= children.size() / 2;
        if (lives && !read) ++wrong;
        if (at < gone && read) ++wrong;  // reaped before the ask: no such process
        if (read && session != expected) ++wrong;
      }
    });
  }
  for (std::size_t i = 0; i < children.size() / 2; ++i) {
    ::kill(children[i], SIGKILL);
    ::waitpid(children[i], nullptr, 0);
    ended = i + 1;
  }
  for (auto& asker : askers) asker.join();
  for (std::size_t i = children.size() / 2; i < children.size(); ++i) {
    ::kill(children[i], SIGKILL);
    ::waitpid(children[i], nullptr, 0);
  }
  EXPECT_EQ(wrong.load(), 0);
}

// The answers come from session records the test writes in logind's format.
TEST(Sessions, ConnectStateFollowsTheLoginSessionRecords) {
  const std::string folder = test::sandbox_path("sessions");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/3")
      << "# This is private data. Do not parse.\nUID=1000\nUSER=someone\nACTIVE=1\nSTATE=active\n";
  std::ofstream(folder + "/4") << "UID=1000\nSTATE=online\n";
  std::ofstream(folder + "/5") << "UID=1000\nSTATE=closing\n";
  std::ofstream(folder + "/6") << "UID=1000\n";
  const testing::login_sessions_scope sessions(folder);
  struct answer {
    DWORD session;
    bool read;
    WTS_CONNECTSTATE_CLASS state;
  };
  for (const answer& expected :
       {answer{3, true, WTSActive}, answer{4, true, WTSDisconnected}, answer{5, true, WTSDisconnected},
        answer{0, true, WTSDisconnected}, answer{6, false, WTSActive}, answer{7, false, WTSActive}}) {
    SCOPED_TRACE(expected.session);
    wchar_t* buffer = nullptr;
    DWORD bytes = 0;
    SetLastError(0);
    const BOOL read =
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, expected.session, WTSConnectState, &buffer, &bytes);
    ASSERT_EQ(read != FALSE, expected.read);
    if (!read) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "no record, or one without a state";
      continue;
    }
    ASSERT_EQ(bytes, 4u);
    EXPECT_EQ(*reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer), expected.state);
    WTSFreeMemory(buffer);
  }
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  int other = 0;
  EXPECT_FALSE(WTSQuerySessionInformationW(&other, 3, WTSConnectState, &buffer, &bytes));
  EXPECT_FALSE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 3, static_cast<WTS_INFO_CLASS>(5), &buffer, &bytes));
}

}  // namespace
}  // namespace qel::platform
