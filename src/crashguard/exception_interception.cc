#include "crashguard/exception_interception.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <new>
#include <typeinfo>

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "crashguard/exception_thread_lock.h"
#include "log/log_client.h"
#include "platform/exception_bridge.h"
#include "platform/excpt.h"
#include "platform/libloaderapi.h"
#include "platform/memoryapi.h"
#include "platform/ntldr.h"
#include "platform/processenv.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/synchapi.h"
#include "platform/winuser.h"
#include "root/exceptions.h"
#include "root/systools.h"
#include "root/text.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "7B40E2D5")

constexpr p::DWORD kCallbackReturnedWhileImpersonating = 0xC0000710;
constexpr p::DWORD kThreadPoolHandleException = 0xC000070A;
constexpr std::size_t kMaxDiagnosticText = 260;
constexpr int kShuttingDownMetric = 0x2000;

// The re-entry mark: set while the vectored handler runs on this thread.
thread_local bool t_in_vectored_handler = false;

struct InterceptionState {
  ExceptionThreadLock filter_lock;
  std::atomic<std::uint32_t> first_unhandled{0};
  std::mutex context_lock;  // the last dumped context is compared and replaced in one step
  p::CONTEXT last_dumped_context{};
  std::atomic<bool> service_account{false};
};

// Never destroyed: the hooks may run while the process exits.
InterceptionState& State() {
  static auto* state = new InterceptionState;
  return *state;
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return text;
}

// Thrown objects are compared by their type, never by a spelled name; only the most derived
// type counts, so a type derived from fatal is not dumped.
bool ThrownObjectRule(DumpRequest& request) {
  const p::EXCEPTION_RECORD& record = *request.pointers->ExceptionRecord;
  if (record.NumberParameters < p::EXCEPTION_CPP_PARAMETERS) return false;
  const auto* type = reinterpret_cast<const std::type_info*>(record.ExceptionInformation[2]);
  const void* object = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
  if (type == nullptr || object == nullptr) return false;
  if (*type == typeid(exceptions::fatal)) {
    request.comment += L"\nException: ";
    request.comment += root::to_wide(std::string(static_cast<const exceptions::fatal*>(object)->what()));
  } else if (*type != typeid(std::bad_alloc)) {
    return false;
  }
  log::Stream(log::level::debug, QEL_SITE) << "First-chance dump of a thrown " << DemangledName(*type);
  return true;
}

// A throw the rules can only answer with no dump: the runtime's own throw of a type other than
// the two dumped. Answered before the guarded rules, which would cost a throw more than the
// throw itself. Their loader check cannot change that answer here: a throw site never lies in
// the system loader, and no frame handler of the loader is ever found on the stack.
bool IsOrdinaryThrow(const p::EXCEPTION_RECORD& record) {
  const std::type_info* type = p::announced_throw_type(record);
  return type != nullptr && *type != typeid(exceptions::fatal) && *type != typeid(std::bad_alloc);
}

// The diagnostic text travels as (length in bytes, address of UTF-8 text); an unreadable text
// leaves the comment as it is.
void AppendDiagnosticText(const p::EXCEPTION_RECORD& record, std::wstring& comment) {
  if (record.NumberParameters < 2) return;
  const p::ULONG_PTR length = record.ExceptionInformation[0];
  const p::ULONG_PTR address = record.ExceptionInformation[1];
  if (length == 0 || address == 0) return;
  char text[kMaxDiagnosticText];
  const std::size_t wanted = std::min<std::size_t>(length, kMaxDiagnosticText);
  p::SIZE_T read = 0;
  if (!p::ReadProcessMemory(p::GetCurrentProcess(), reinterpret_cast<p::LPCVOID>(address), text, wanted, &read)) return;
  comment += L" - Cause: ";
  comment += root::to_wide(std::string_view(text, read));
}

bool DiagnosticRule(const CrashHandler& handler, DumpRequest& request, std::uint32_t flags) {
  if (handler.IsAttached()) return false;
  request.flags = flags;
  AppendDiagnosticText(*request.pointers->ExceptionRecord, request.comment);
  return true;
}

bool ExceptionDumpRule(const CrashHandler& handler, DumpRequest& request, std::uint32_t flags) {
  if (handler.IsAttached()) return false;
  request.flags = flags;
  const p::EXCEPTION_RECORD& record = *request.pointers->ExceptionRecord;
  if (record.NumberParameters >= 1 && record.ExceptionInformation[0] != 0)
    request.pointers = reinterpret_cast<p::EXCEPTION_POINTERS*>(record.ExceptionInformation[0]);
  return true;
}

bool CodeRules(const CrashHandler& handler, DumpRequest& request) {
  switch (request.pointers->ExceptionRecord->ExceptionCode) {
    case p::EXCEPTION_CPP_THROW:
      return ThrownObjectRule(request);
    case kDiagnosticDump:
      return DiagnosticRule(handler, request, Manual);
    case kDiagnosticFullDump:
      return DiagnosticRule(handler, request, Manual | FullMemory);
    case kDiagnosticFullDumpUnthrottled:
      return DiagnosticRule(handler, request, Manual | FullMemory | Unthrottled);
    case kExceptionDump:
      return ExceptionDumpRule(handler, request, Manual);
    case kExceptionFullDump:
      return ExceptionDumpRule(handler, request, Manual | FullMemory);
    default:
      return false;
  }
}

struct LoaderFunctions {
  decltype(&p::RtlDllShutdownInProgress) shutting_down;
  decltype(&p::RtlIsCriticalSectionLockedByThread) locked_by_thread;
  decltype(&p::RtlGetCurrentPeb) current_peb;
};

const LoaderFunctions& Loader() {
  static const LoaderFunctions functions = [] {
    const p::HMODULE ntdll = p::GetModuleHandleW(L"ntdll.dll");
    return LoaderFunctions{
        reinterpret_cast<decltype(&p::RtlDllShutdownInProgress)>(p::GetProcAddress(ntdll, "RtlDllShutdownInProgress")),
        reinterpret_cast<decltype(&p::RtlIsCriticalSectionLockedByThread)>(
            p::GetProcAddress(ntdll, "RtlIsCriticalSectionLockedByThread")),
        reinterpret_cast<decltype(&p::RtlGetCurrentPeb)>(p::GetProcAddress(ntdll, "RtlGetCurrentPeb"))};
  }();
  return functions;
}

// An exception under the loader lock may be swallowed by the loader's own handler; the one
// raised inside the loader itself is only noted. Linux has no virtual unwinder of Windows
// frames, so no frame handler of the loader is ever found on the stack and the code rules
// decide.
void LoaderCheck(const p::EXCEPTION_RECORD& record) {
  const LoaderFunctions& loader = Loader();
  if (!loader.shutting_down || !loader.locked_by_thread || !loader.current_peb)
    throw exceptions::fatal("NtDll Fncs not initialized");
  if (loader.shutting_down() || !loader.locked_by_thread(loader.current_peb()->LoaderLock)) return;
  const p::HMODULE ntdll = p::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  p::HMODULE owner = nullptr;
  if (p::GetModuleHandleExW(p::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | p::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<p::LPCWSTR>(record.ExceptionAddress), &owner) &&
      owner == ntdll) {
    log::Stream(log::level::warning, QEL_SITE) << fmt::format(
        "Ignoring ntdll.dll exception: 0x{:08X}, ntdll.dll offset 0x{:08X}.", record.ExceptionCode,
        reinterpret_cast<std::uintptr_t>(record.ExceptionAddress) - reinterpret_cast<std::uintptr_t>(ntdll));
  }
}

struct RulesCall {
  const CrashHandler* handler;
  DumpRequest* request;
};

p::DWORD RunRules(void* argument) {
  auto& call = *static_cast<RulesCall*>(argument);
  LoaderCheck(*call.request->pointers->ExceptionRecord);
  return CodeRules(*call.handler, *call.request) ? 1 : 0;
}

class ReentryMark {
 public:
  ReentryMark() { t_in_vectored_handler = true; }
  ~ReentryMark() { t_in_vectored_handler = false; }
};

// Resumes the thread for the harmless cases; true when one applied. The relocated kernel32
// (an access violation at the address of kernel32's "CtrlRoutine") and the null call from COM
// (a return into ole32 or combase) need modules that do not exist here, so they never apply.
bool RepairSpecialCase(p::EXCEPTION_POINTERS* pointers) {
  const p::EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode == kCallbackReturnedWhileImpersonating && p::RevertToSelf()) {
    LogText(log::level::warning, QEL_SITE,
            "Warning: STATUS_CALLBACK_RETURNED_WHILE_IMPERSONATING exception was dispatched.");
    return true;
  }
  if (record.ExceptionCode == kThreadPoolHandleException) {
    LogText(log::level::warning, QEL_SITE, "Warning: STATUS_THREADPOOL_HANDLE_EXCEPTION exception was dispatched.");
    return true;
  }
  return false;
}

[[noreturn]] void EndProcess(p::DWORD code) { std::_Exit(static_cast<int>(code)); }

// The value of "QEL_CRASH_SIGNAL_EVENT" as a handle value, or 0.
std::uint32_t CrashSignalEventValue() {
  wchar_t buffer[16] = {};
  const p::DWORD length = p::GetEnvironmentVariableW(L"QEL_CRASH_SIGNAL_EVENT", buffer, 16);
  if (length != 10) return 0;
  const wchar_t* digits = buffer;
  if (digits[0] == L'0' && (digits[1] == L'x' || digits[1] == L'X')) digits += 2;
  if (*digits == L'\0') return 0;
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long value = std::wcstoull(digits, &end, 16);
  if (errno != 0 || *end != L'\0' || value > 0xFFFFFFFFull || !std::iswxdigit(*digits)) return 0;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool PrepareInterception() {
  bool service_account = false;  // a failing test counts as no service account
  try {
    service_account = systools::RunningUnderServiceAccount();
  } catch (const std::exception&) {
  }
  SetServiceAccountMark(service_account);
  return p::start_exception_bridge();
}

void SetServiceAccountMark(bool service_account) { State().service_account.store(service_account); }

bool ApplyFirstChanceRules(const CrashHandler& handler, DumpRequest& request) {
  RulesCall call{&handler, &request};
  p::DWORD dump = 0;
  return p::guarded_call(&RunRules, &call, &dump) == 0 && dump != 0;
}

bool AlreadyDumped(const p::CONTEXT& context, bool compare) {
  InterceptionState& state = State();
  std::lock_guard guard(state.context_lock);
  if (compare && std::memcmp(&context, &state.last_dumped_context, sizeof context) == 0) return true;
  state.last_dumped_context = context;
  return false;
}

p::LONG CrashGuardVectoredHandler(p::EXCEPTION_POINTERS* pointers) {
  asm volatile("cld");
  if (t_in_vectored_handler) return p::EXCEPTION_CONTINUE_SEARCH;
  ReentryMark mark;
  const std::shared_ptr<CrashGuardModule> module = GlobalModuleHolder::Get();
  if (!module) {
    LogText(log::level::error, QEL_SITE, "Processing VectoredExceptionHandler when CrashGuard is being destroyed");
    return p::EXCEPTION_CONTINUE_SEARCH;
  }
  if (IsOrdinaryThrow(*pointers->ExceptionRecord)) return p::EXCEPTION_CONTINUE_SEARCH;
  CrashHandler& handler = module->Handler();
  DumpRequest request{pointers, L"Cause: VectoredExceptionHandler", Manual};
  if (ApplyFirstChanceRules(handler, request))
    handler.HandleException(request.pointers, !(request.flags & Unthrottled), request.comment.c_str(), request.flags,
                            p::GetCurrentProcessId());
  return p::EXCEPTION_CONTINUE_SEARCH;
}

p::LONG CrashGuardUnhandledFilter(p::EXCEPTION_POINTERS* pointers) {
  InterceptionState& state = State();
  std::lock_guard guard(state.filter_lock);
  const std::shared_ptr<CrashGuardModule> module = GlobalModuleHolder::Get();
  if (!module) {
    LogText(log::level::fatal, QEL_SITE, "Attempted to dump when CrashGuard is being destroyed");
    return p::EXCEPTION_CONTINUE_SEARCH;
  }
  CrashHandler& handler = module->Handler();
  if (RepairSpecialCase(pointers)) return p::EXCEPTION_CONTINUE_EXECUTION;
  std::uint32_t expected = 0;
  if (!state.first_unhandled.compare_exchange_strong(expected, 1)) return p::EXCEPTION_CONTINUE_SEARCH;
  handler.MarkUnhandledSeen();
  handler.HandleException(pointers, false, nullptr, NoDumpFlags, p::GetCurrentProcessId());
  const p::DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (p::GetSystemMetrics(kShuttingDownMetric) != 0) {
    LogText(log::level::info, QEL_SITE, "Saved a crash when system is shutting down.");
    EndProcess(code);
  }
  if (!state.service_account.load()) return p::EXCEPTION_CONTINUE_SEARCH;
  LogText(log::level::notice, QEL_SITE, "Terminating process after unhandled exception.");
  EndProcess(code);
}

// Sleeping for ever is only right once the waiting party has been told; a value that names no
// event of this process would leave the process hanging in its exit with nobody to catch it.
void CrashSignalExitRoutine() {
  const std::uint32_t value = CrashSignalEventValue();
  if (value == 0) return;
  const auto event = reinterpret_cast<p::HANDLE>(static_cast<std::uintptr_t>(value));
  if (!p::SetEvent(event)) {
    log::Stream(log::level::error, QEL_SITE) << fmt::format(
        "Crash signal event 0x{:08X} could not be signalled (error {}); the exit goes on.", value, p::GetLastError());
    return;
  }
  for (;;) p::Sleep(p::INFINITE);
}

}  // namespace qel::crashguard::detail
