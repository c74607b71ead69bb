// Private to the platform layer: the one place where local RPC starts its threads (each through
// platform::start_thread, so it has its own alternate signal stack).
#pragma once

#include <functional>
#include <thread>

namespace qel::platform::rpc {

// Starts a detached thread running `body`; false when none can be made (the account's process
// limit, a unit's task limit, the address space). A failed start never ends the process: the
// caller refuses what needed the thread (a connection, a call) and goes on.
bool start_detached_thread(std::function<void()> body) noexcept;
// The same for a thread its starter joins.
bool start_thread(std::thread& started, std::function<void()> body) noexcept;

}  // namespace qel::platform::rpc
