// The hooks through which exceptions of the process become dump requests: the vectored
// exception handler (first chance), the unhandled-exception filter (last chance) and the exit
// routine that lets an outside party catch the process as it ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errhandlingapi.h"

namespace qel::crashguard::detail {

// Codes of the framework's notices and of the crash guard's own detach notice.
inline constexpr std::uint32_t kDetachNotice = 0x60AA0003;
inline constexpr std::uint32_t kDiagnosticDump = 0x60AA0004;
inline constexpr std::uint32_t kDiagnosticFullDump = 0x60AA0005;
inline constexpr std::uint32_t kExceptionDump = 0x60AA0006;
inline constexpr std::uint32_t kExceptionFullDump = 0x60AA0007;
inline constexpr std::uint32_t kDiagnosticFullDumpUnthrottled = 0x60AA0008;

// What the first-chance rules decided for one exception.
struct DumpRequest {
  platform::EXCEPTION_POINTERS* pointers;
  std::wstring comment;
  std::uint32_t flags;
};

class CrashHandler;

// Puts the platform's exception bridge in place (faults, C++ throws and uncaught C++
// exceptions become structured exceptions) and notes what the filter needs to know later.
// Called by the hooks install; false when the bridge cannot be started.
bool PrepareInterception();

// Whether the process runs under a service account, noted by PrepareInterception: the filter
// ends such a process at once after the dump. Tests set it to play either kind of process.
void SetServiceAccountMark(bool service_account);

// The duplicate test of the exception entry, in one step: true when `compare` is set and
// `context` equals the last dumped context byte for byte; otherwise `context` becomes the last
// dumped context. An unthrottled request is not compared but still remembered.
bool AlreadyDumped(const platform::CONTEXT& context, bool compare);

// First chance: applies the rules and, when they say so, calls the exception entry. Always
// continues the search.
platform::LONG CrashGuardVectoredHandler(platform::EXCEPTION_POINTERS* pointers);

// Last chance: repairs a few known harmless faults, dumps the first unhandled exception of the
// process and decides whether the process ends at once.
platform::LONG CrashGuardUnhandledFilter(platform::EXCEPTION_POINTERS* pointers);

// The first-chance rules: true for "dump"; may replace the pointers and extend the comment and
// the flags. Any exception raised while they run gives "no dump".
bool ApplyFirstChanceRules(const CrashHandler& handler, DumpRequest& request);

// Registered with the standard at-exit list by the install: when "QEL_CRASH_SIGNAL_EVENT"
// names an event of this process (10 characters of hexadecimal, a leading 0x allowed), signals
// it and sleeps for ever, so that the party waiting on it catches the process as it ends. Any
// other value lets the exit go on.
void CrashSignalExitRoutine();

}  // namespace qel::crashguard::detail
