// What the parts of rpc_bench share: the bench interface with its echo procedure, the endpoint,
// bindings to it and the timing of calls.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rpcdce.h"
#include "platform/rpcndr.h"

namespace qel::bench::rpc {

namespace p = qel::platform;
using Clock = std::chrono::steady_clock;

// The echo procedure: in_long count, in_bytes data, inout_long count back, out_bytes data back.
inline void Echo(p::rpc_server_call& call) {
  call.args[3].bytes = call.args[1].bytes;
  call.args[2].number = call.args[0].number;
}

inline const p::rpc_param kEchoParams[] = {{p::rpc_param_kind::in_long},
                                           {p::rpc_param_kind::in_bytes, 0},
                                           {p::rpc_param_kind::inout_long},
                                           {p::rpc_param_kind::out_bytes, 2}};
inline const p::rpc_procedure kProcedures[] = {{kEchoParams, 4, Echo}};
inline const p::rpc_interface kBenchInterface{
    {{0x5a1e0b01, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x08}}, {1, 0}}, kProcedures, 1};

inline constexpr const wchar_t* kEndpoint = L"rpc_bench";

// Writes and reads of a stream, whole: false when it ends or fails first.
inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

inline bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Serves the bench interface at the endpoint in this process: false when it cannot.
inline bool serve_endpoint() {
  std::wstring protseq = L"ncalrpc", endpoint = kEndpoint;
  return p::RpcServerRegisterIf(&kBenchInterface, nullptr, nullptr) == p::RPC_S_OK &&
         p::RpcServerUseProtseqEpW(protseq.data(), p::RPC_C_PROTSEQ_MAX_REQS_DEFAULT, endpoint.data(), nullptr) ==
             p::RPC_S_OK;
}

inline p::RPC_BINDING_HANDLE bind_endpoint() {
  std::wstring text = std::wstring(L"ncalrpc:[") + kEndpoint + L"]";
  p::RPC_BINDING_HANDLE binding = nullptr;
  if (p::RpcBindingFromStringBindingW(text.data(), &binding) != p::RPC_S_OK) {
    std::fprintf(stderr, "binding failed\n");
    std::exit(1);
  }
  return binding;
}

// Calls of the echo procedure through one binding with a payload of a given size; the
// arguments are kept from one call to the next, as a caller that calls in a loop keeps them.
class echo_caller {
 public:
  echo_caller(p::RPC_BINDING_HANDLE binding, std::size_t bytes) : binding_(binding), args_(4) {
    args_[1].bytes.assign(bytes, 'x');
  }

  void call() {
    args_[0].number = static_cast<p::LONG>(args_[1].bytes.size());
    args_[2].number = 0;
    args_[3].bytes.clear();
    try {
      p::RpcCallProcedure(binding_, &kBenchInterface, 0, args_);
    } catch (const p::rpc_exception& failure) {
      std::fprintf(stderr, "call failed: %ld\n", static_cast<long>(failure.status()));
      std::exit(1);
    }
    if (args_[3].bytes.size() != args_[1].bytes.size() || args_[2].number != args_[0].number) {
      std::fprintf(stderr, "call answered %zu bytes, not %zu\n", args_[3].bytes.size(), args_[1].bytes.size());
      std::exit(1);
    }
  }

 private:
  p::RPC_BINDING_HANDLE binding_;
  std::vector<p::rpc_arg> args_;
};

// One call's round trip in microseconds.
template <typename Call>
double time_call(Call&& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The 99th percentile (the lower one between two values).
inline double p99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(0.99 * static_cast<double>(values.size() - 1))];
}

}  // namespace qel::bench::rpc
