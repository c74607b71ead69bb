// The hooks through which exceptions of the process become dump requests: the vectored
// exception handler (first chance), the unhandled-exception filter (last chance) and the exit
// routine that lets an outside party catch the process as it ends.
#pragma once

#include "platform/errhandlingapi.h"

namespace qel::crashguard::detail {

// PROVISIONAL: the first-chance rules and the dump entry come with the exception
// interception proper. Until then the handler dumps nothing and continues the search.
platform::LONG CrashGuardVectoredHandler(platform::EXCEPTION_POINTERS* pointers);

// PROVISIONAL: dumps nothing and continues the search, so the exception takes the course it
// would take without the crash guard.
platform::LONG CrashGuardUnhandledFilter(platform::EXCEPTION_POINTERS* pointers);

// PROVISIONAL: the exit handshake ("QEL_CRASH_SIGNAL_EVENT") comes with the exception
// interception proper; until then the routine does nothing.
void CrashSignalExitRoutine();

}  // namespace qel::crashguard::detail
