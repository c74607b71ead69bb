// rpc_bench's two-process form (see rpc_bench_processes.cc).
#pragma once

#include <cstddef>

namespace qel::bench::rpc {

// The role of the second process: serves the bench interface and echoes the messages of the
// socketpair it was given as descriptor 3 until the measuring process closes it.
int serve_processes_role();
// Calls of every size beside the echo of the same bytes, through a second process: the exit
// status (0 when the serving process ended cleanly).
int measure_processes(std::size_t rounds, int blocks);

}  // namespace qel::bench::rpc
