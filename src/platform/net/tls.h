// Private to the platform layer: an OpenSSL client channel over a tcp_socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/socket.h"
#include "platform/windef.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qel::platform::net {

struct tls_options {
  std::string server_name;        // SNI (for names) and the certificate's name check
  DWORD protocols = 0;            // WINHTTP_FLAG_SECURE_PROTOCOL_* bits; 0: TLS 1.2 and newer
  DWORD security_flags = 0;       // SECURITY_FLAG_IGNORE_* bits
  bool check_revocation = false;  // CRLs from the store; no CRL is a failure (12057)
};

class tls_channel : public channel {
 public:
  explicit tls_channel(tcp_socket& socket) : socket_(socket) {}
  ~tls_channel() override;
  tls_channel(const tls_channel&) = delete;
  tls_channel& operator=(const tls_channel&) = delete;

  // Handshake with verification. Certificate faults: 12045 unknown authority, 12038 name,
  // 12037 dates, 12179 usage, 12170 revoked, 12057 revocation unknown, 12169 other; a failed
  // negotiation (an old protocol, no common cipher): 12157; 12002 / 12017 as the socket says.
  bool handshake(const tls_options& options);
  bool write_all(const std::uint8_t* bytes, std::size_t count) override;
  long read_some(std::uint8_t* buffer, std::size_t capacity) override;
  // The server's certificate, DER-encoded; empty before the handshake.
  std::vector<std::uint8_t> peer_certificate() const;

  // The verify callback's record of the first certificate fault it did not ignore.
  int first_fault = 0;
  DWORD ignore_flags = 0;

 private:
  bool fail(int ret);
  bool wait_for(int ssl_error, timeout_ms timeout);

  tcp_socket& socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The TLS version range for WINHTTP_FLAG_SECURE_PROTOCOL_* bits: TLS 1.2 and 1.3 only; false
// when the bits allow neither.
bool protocol_range(DWORD protocols, int& min_version, int& max_version);

}  // namespace qel::platform::net
