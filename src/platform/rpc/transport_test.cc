// Waiting for bytes (wait_readable, receive_some): a wait that first looks for its bytes without
// sleeping still ends at its time limit, never before it, and sees bytes and the peer's end at
// once, whether they came before the wait or during its spin.
#include "platform/rpc/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qel::platform::rpc {
namespace {

using namespace std::chrono_literals;

// A spin far longer than any wait here: a wait that ran it out would break every bound below.
constexpr clock::duration kLongSpin = 30s;
constexpr clock::duration kPromptly = 10s;

class RpcWaitReadable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
  void TearDown() override {
    for (int& end : ends_)
      if (end >= 0) ::close(end);
  }
  void ClosePeer() {
    ::close(ends_[1]);
    ends_[1] = -1;
  }
  // The wait on the near end; `revents` and the time it took kept.
  int Wait(clock::time_point until, clock::duration spin) {
    pollfd entry{ends_[0], POLLIN, 0};
    const auto start = clock::now();
    const int ready = wait_readable(&entry, 1, until, spin);
    took_ = clock::now() - start;
    revents_ = entry.revents;
    return ready;
  }

  int ends_[2] = {-1, -1};
  clock::duration took_{};
  short revents_ = 0;
};

TEST_F(RpcWaitReadable, ATimeLimitHoldsWithAndWithoutASpin) {
  for (const clock::duration spin : {clock::duration::zero(), clock::duration(kExpectedBytesSpin), kLongSpin}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(spin).count());
    const auto start = clock::now();
    EXPECT_EQ(Wait(start + 30ms, spin), 0);
    EXPECT_GE(clock::now(), start + 30ms) << "never before its limit";
    EXPECT_LT(took_, kPromptly) << "a spin ends at the limit";
  }
  // A limit already passed: one look, whatever the spin.
  EXPECT_EQ(Wait(clock::now() - 1ms, kLongSpin), 0);
  EXPECT_LT(took_, kPromptly);
}

TEST_F(RpcWaitReadable, BytesOrTheEndThatCameBeforeTheWaitAreSeenAtOnce) {
  ASSERT_EQ(::send(ends_[1], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(Wait(clock::time_point::max(), kLongSpin), 1);
  EXPECT_TRUE(revents_ & POLLIN);
  EXPECT_LT(took_, kPromptly);
  char byte = 0;
  ASSERT_EQ(::recv(ends_[0], &byte, 1, 0), 1);
  ClosePeer();
  EXPECT_EQ(Wait(clock::time_point::max(), kLongSpin), 1);
  EXPECT_TRUE(revents_ & (POLLIN | POLLHUP)) << "the end";
  EXPECT_LT(took_, kPromptly);
}

TEST_F(RpcWaitReadable, AReceiveThatSpinsStillEndsAtItsLimitAndAtThePeersEnd) {
  frame_parser parser;
  const auto start = clock::now();
  EXPECT_EQ(receive_some(ends_[0], parser, start + 30ms, kLongSpin), receive_status::timed_out);
  EXPECT_GE(clock::now(), start + 30ms);
  EXPECT_LT(clock::now() - start, kPromptly);
  ASSERT_EQ(::send(ends_[1], "abc", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(receive_some(ends_[0], parser, clock::time_point::max(), kLongSpin), receive_status::bytes);
  EXPECT_EQ(parser.buffered(), 3u);
  ClosePeer();
  const auto before_end = clock::now();
  EXPECT_EQ(receive_some(ends_[0], parser, clock::time_point::max(), kLongSpin), receive_status::closed);
  EXPECT_LT(clock::now() - before_end, kPromptly);
}

class RpcWaitReadableConcurrency : public RpcWaitReadable {};

// What arrives while the waiting thread spins (it never blocks then, so nothing can tell when
// it spins: the other thread acts as soon as the wait has begun, and a wait that ran out its
// long spin before looking again would take far longer than the bound).
TEST_F(RpcWaitReadableConcurrency, BytesAndTheEndArrivingDuringTheSpinEndIt) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "the end" : "bytes");
    if (close) {
      char drained[8];
      while (::recv(ends_[0], drained, sizeof drained, MSG_DONTWAIT) > 0) {
      }
    }
    std::atomic<bool> waiting{false};
    std::thread peer([&] {
      while (!waiting.load()) std::this_thread::yield();
      if (close)
        ClosePeer();
      else
        ::send(ends_[1], "y", 1, MSG_NOSIGNAL);
    });
    pollfd entry{ends_[0], POLLIN, 0};
    const auto start = clock::now();
    waiting = true;
    const int ready = wait_readable(&entry, 1, clock::time_point::max(), kLongSpin);
    const auto took = clock::now() - start;
    peer.join();
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(entry.revents & (close ? (POLLIN | POLLHUP) : POLLIN));
    EXPECT_LT(took, kPromptly);
  }
}

}  // namespace
}  // namespace qel::platform::rpc
