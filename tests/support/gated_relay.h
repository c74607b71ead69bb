// A TCP relay on 127.0.0.1 that holds every connection it accepts until the test opens it, then
// relays each to a target port both ways: a test learns that a client has reached the service
// (connections()) and decides when that client may go on, without a sleep.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gate.h"

namespace qel::test {

class gated_relay {
 public:
  explicit gated_relay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  gated_relay(const gated_relay&) = delete;
  gated_relay& operator=(const gated_relay&) = delete;
  // Opens the gate, so that held connections end with their peers, and joins every thread.
  ~gated_relay() {
    open();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::lock_guard guard(lock_);
    for (std::thread& relay : relays_) relay.join();
  }

  int port() const { return port_; }  // 0 when the relay could not listen
  std::size_t connections() const { return accepted_.load(); }
  void open() { gate_.open(); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      std::lock_guard guard(lock_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    gate_.pass();
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(target_port_);
    if (target >= 0 && ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      copy_both_ways(client, target);
    if (target >= 0) ::close(target);
    ::close(client);
  }

  // Until both sides have ended their sending (or a minute without a byte has passed).
  static void copy_both_ways(int a, int b) {
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int open_ends = 2;
    char buffer[64 * 1024];
    while (open_ends > 0 && ::poll(ends, 2, 60'000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (ends[i].fd < 0 || ends[i].revents == 0) continue;
        const int other = i == 0 ? b : a;
        const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::shutdown(other, SHUT_WR);
          ends[i].fd = -1;
          --open_ends;
          continue;
        }
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t done = ::send(other, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (done <= 0) return;
          sent += done;
        }
      }
    }
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  gate gate_;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;  // guarded by lock_
};

}  // namespace qel::test
