// Private to the platform layer: a TCP client socket with deadlines and a cross-thread abort.
// Every failing call sets the thread's last error (12xxx codes) and returns false or -1.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace qel::platform::net {

// Milliseconds a wait may last; 0 or negative means no limit.
using timeout_ms = int;

// One byte pipe: plain TCP or TLS over it.
class channel {
 public:
  virtual ~channel() = default;
  // Sends every byte or fails.
  virtual bool write_all(const std::uint8_t* bytes, std::size_t count) = 0;
  // Some bytes, 0 at the peer's orderly end, -1 on failure.
  virtual long read_some(std::uint8_t* buffer, std::size_t capacity) = 0;
};

class tcp_socket : public channel {
 public:
  tcp_socket();
  ~tcp_socket() override;
  tcp_socket(const tcp_socket&) = delete;
  tcp_socket& operator=(const tcp_socket&) = delete;

  // Resolves host (a name or an address, IPv6 in brackets or not) and connects to the first
  // address that answers. 12007 unknown name, 12029 refused, 12002 time-out, 12017 aborted.
  bool connect(const std::string& host, std::uint16_t port, timeout_ms timeout);
  // Any thread: shuts the socket down and wakes every wait; the owner's calls then fail with
  // 12017. The descriptor stays open until the owner destroys the socket.
  void abort() noexcept;
  bool aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }

  void set_timeouts(timeout_ms send, timeout_ms receive) {
    send_timeout_ = send;
    receive_timeout_ = receive;
  }
  timeout_ms send_timeout() const { return send_timeout_; }
  timeout_ms receive_timeout() const { return receive_timeout_; }

  // Waits for POLLIN or POLLOUT; false with 12002 or 12017.
  bool wait(short events, timeout_ms timeout);
  bool write_all(const std::uint8_t* bytes, std::size_t count) override;
  long read_some(std::uint8_t* buffer, std::size_t capacity) override;

  int fd() const { return fd_; }
  bool peer_address(sockaddr_storage& address) const;
  bool local_address(sockaddr_storage& address) const;

  // Sets the last error for a failed socket call (errno) and returns false.
  bool fail_io(int err) const;

 private:
  bool connect_one(const sockaddr* address, socklen_t length, timeout_ms timeout);

  // Changed only by the owner, under the lock, so that abort() never shuts down a descriptor
  // that is being closed or replaced; the owner reads it without the lock.
  std::mutex fd_lock_;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd written by abort(): ends a poll of any phase, connect included
  std::atomic<bool> aborted_{false};
  timeout_ms send_timeout_ = 0;
  timeout_ms receive_timeout_ = 0;
};

}  // namespace qel::platform::net
