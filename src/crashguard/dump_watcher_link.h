// The link to the product's resident dump watcher, which attaches to this process as a
// debugger and writes its dumps from outside. It is reached over local RPC at an endpoint
// named after the product's brand word; one process-wide binding serves every call.
#pragma once

#include <cstdint>
#include <string>

#include "crashguard/exception_interception.h"
#include "platform/rpcdce.h"

namespace qel::crashguard::detail {

class CrashHandler;

// The watcher's interface 15da0ced-3e2d-4f59-8eac-c7a3dd59c296, version 3.0.
inline constexpr platform::RPC_SYNTAX_IDENTIFIER kDumpWatcherInterface = {
    {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}}, {3, 0}};
inline constexpr platform::ULONG kAttachProcedure = 0;
inline constexpr platform::ULONG kUpdateProcedure = 1;
// The watcher's answer when this process is attached already.
inline constexpr std::uint32_t kAlreadyAttached = 183;
// kDetachNotice (exception_interception.h) is the watcher's cue to detach.

// "[" + brand word + "ZeRudier" + "64" + "]".
std::wstring DumpWatcherEndpoint(const std::wstring& brand_word);

// The arguments of attach and update as they travel: the dump folder (u32 count of UTF-16
// units, 0xFFFFFFFF for none, then the units, little-endian, no terminator), then four bytes:
// the first-chance switch, 1, 1 and the full-dump switch.
std::string EncodeDumpWatcherArguments(const std::wstring& dump_folder, bool first_chance, bool full_dump);

// Makes the process-wide binding to the endpoint (a string binding for "ncalrpc", turned into
// the binding and freed). False when either step fails; nothing is bound then.
bool BindResidentDumpWatcher(const std::wstring& endpoint);
// Asks the watcher to attach. False when a debugger is attached already, when the call fails
// or the watcher refuses; true for its answers 0 and 183, after which IsDebuggerPresent of this
// process answers 0. The caller keeps the attached mark.
bool AttachResidentDumpWatcher(CrashHandler& handler);
// Tells an attached watcher the dump folder and switches; false when not attached, when the
// call fails or the answer is not 0.
bool UpdateResidentDumpWatcher(CrashHandler& handler);
// Raises the detach notice when a debugger is attached (the watcher sees it first) and then
// clears the attached mark; without a debugger the mark stays. Frees the binding.
void DetachResidentDumpWatcher(CrashHandler& handler);

// Test hook: what tells whether a debugger is attached (null: the process's own state).
void SetDebuggerProbeForTesting(bool (*probe)());

}  // namespace qel::crashguard::detail
