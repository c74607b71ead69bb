#include "platform/processthreadsapi.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "platform/detail/posix.h"
#include "platform/detail/thread_id.h"
#include "platform/process/threads.h"
#include "platform/seh/exception_dispatch.h"

namespace qel::platform {
namespace {

constexpr DWORD kThreadNameException = 0x406D1388;
constexpr DWORD kThreadNameType = 0x1000;

std::string comm_path(DWORD thread_id) { return "/proc/self/task/" + std::to_string(thread_id) + "/comm"; }

// Both ids go into every log line and each is a system call on Linux, so they are kept; a
// forked child (which has only the thread that forked) asks anew.
std::atomic<DWORD> g_process_id{0};

void forget_ids_in_child() {
  g_process_id.store(0, std::memory_order_relaxed);
  detail::t_thread_id = 0;
}

void watch_forks() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, forget_ids_in_child);
  (void)registered;
}

}  // namespace

DWORD GetCurrentProcessId() {
  DWORD id = g_process_id.load(std::memory_order_relaxed);
  if (id != 0) return id;
  watch_forks();
  id = static_cast<DWORD>(::getpid());
  g_process_id.store(id, std::memory_order_relaxed);
  return id;
}

namespace detail {
constinit thread_local DWORD t_thread_id = 0;

DWORD ask_thread_id() {
  watch_forks();
  t_thread_id = static_cast<DWORD>(::syscall(SYS_gettid));
  return t_thread_id;
}
}  // namespace detail

DWORD GetCurrentThreadId() { return detail::current_thread_id(); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
BOOL FlushInstructionCache(HANDLE process, LPCVOID address, SIZE_T size) {
  if (process != GetCurrentProcess()) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (address != nullptr && size > 0) {
    char* begin = static_cast<char*>(const_cast<void*>(address));
    __builtin___clear_cache(begin, begin + size);
  }
  return TRUE;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

std::string thread_name_of(DWORD thread_id) {
  std::ifstream comm(comm_path(thread_id));
  std::string name;
  std::getline(comm, name);
  return name;
}

namespace detail {

// Linux keeps at most 15 bytes of a thread name.
std::string kernel_thread_name(const char* name) {
  std::string kept(name);
  if (kept.size() > 15) {
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
  }
  return kept;
}

// A thread that is not one of this process's is left alone.
void name_thread(DWORD thread_id, const char* name) {
  const std::string kept = kernel_thread_name(name);
  // The calling thread names itself with one system call; a task processor renames its worker
  // around every task.
  if (thread_id == GetCurrentThreadId()) {
    ::prctl(PR_SET_NAME, kept.c_str(), 0, 0, 0);
    return;
  }
  std::ofstream comm(comm_path(thread_id));
  if (comm) comm << kept;
}

// The record of 0x406D1388 is three pointer-sized words: type 0x1000 in the low half of the
// first, the name's address, then the thread id (low half; -1 means the calling thread) and flags.
void notify_debugger(const EXCEPTION_POINTERS& pointers) {
  const EXCEPTION_RECORD& record = *pointers.ExceptionRecord;
  if (record.ExceptionCode != kThreadNameException || record.NumberParameters < 3) return;
  if ((record.ExceptionInformation[0] & 0xFFFFFFFF) != kThreadNameType) return;
  const auto* name = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
  auto thread_id = static_cast<DWORD>(record.ExceptionInformation[2] & 0xFFFFFFFF);
  if (name == nullptr) return;
  if (thread_id == 0xFFFFFFFF) thread_id = GetCurrentThreadId();
  name_thread(thread_id, name);
  // Renamed past its description: the next description writes its name again.
  if (const auto state = find_thread_state(thread_id)) {
    std::lock_guard guard(state->lock);
    state->kernel_name.reset();
  }
}

}  // namespace detail
}  // namespace qel::platform
