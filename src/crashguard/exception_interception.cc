// PROVISIONAL: goes with the exception interception proper (see the header).
#include "crashguard/exception_interception.h"

namespace qel::crashguard::detail {

platform::LONG CrashGuardVectoredHandler(platform::EXCEPTION_POINTERS*) { return platform::EXCEPTION_CONTINUE_SEARCH; }

platform::LONG CrashGuardUnhandledFilter(platform::EXCEPTION_POINTERS*) { return platform::EXCEPTION_CONTINUE_SEARCH; }

void CrashSignalExitRoutine() {}

}  // namespace qel::crashguard::detail
