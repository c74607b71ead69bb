// Thread-pool wait objects, served by the layer's waiter (see RegisterWaitForSingleObject in
// winbase.h): the same waiter thread and callback threads.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

struct TP_WAIT;
using PTP_WAIT = TP_WAIT*;
struct TP_CALLBACK_INSTANCE;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
struct TP_CALLBACK_ENVIRON;
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_ABANDONED.
using TP_WAIT_RESULT = DWORD;
using PTP_WAIT_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT result);

// A wait object, not waiting yet. The process's default pool only: a callback environment is 50.
PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment);

// Arms the wait for one callback when the object (event, thread or process handle) is
// signalled, acquiring it as WaitForSingleObject does, or the time-out passes; a new call
// replaces the earlier one. `timeout`: null waits without end; 0 times out at once unless the
// object is signalled; a negative value is relative (100 ns units), a positive one an absolute
// system time. A null handle stops waiting. Callbacks already due still run. A handle that is
// not waitable leaves the wait stopped with last error 6 (a named mutex: 50).
void SetThreadpoolWait(PTP_WAIT wait, HANDLE handle, PFILETIME timeout);

// Waits until the wait's callbacks have returned; with cancel_pending_callbacks, those due
// but not started are dropped first. A callback of the wait that calls it does not wait for
// itself. The wait's arming is left as it is.
void WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancel_pending_callbacks);

// Stops the wait and frees it once its due and running callbacks have returned.
void CloseThreadpoolWait(PTP_WAIT wait);

}  // namespace qel::platform
