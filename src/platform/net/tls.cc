/*
 * Runs the client side of TLS over a connected tcp_socket and turns OpenSSL's failures into
 * WinHTTP error codes. The handshake comes first: it builds the context and session and sets the
 * name to verify, while the verify callback leaves its verdict in the channel for the handshake to
 * translate. Reads and writes then call OpenSSL in a loop, and whenever it asks for input or
 * output the socket does the waiting, with its deadline and abort.
 */
#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/winhttp.h"

namespace qel::platform::net {
namespace {

using platform::detail::fail_with;

// inet_pton returns 1 only for a complete address, so a host name or a bracketed IPv6 address
// gives false. The 16 bytes fit the larger IPv6 form; the parsed bytes are dropped.
bool is_ip_literal(const std::string& name) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The SECURITY_FLAG_IGNORE_* bit that lets a verification fault pass, or 0.
DWORD ignore_flag_for(int fault) {
  // Revocation faults and everything unlisted end at 0, so no flag can make them pass.
  switch (fault) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    case X509_V_ERR_INVALID_PURPOSE:
      return SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    default:
      return 0;
  }
}

// Reuses the ignore groups, so a fault gets the error that pairs with the flag which would have
// let it pass. Only faults without a flag reach the second switch.
DWORD error_for_fault(int fault) {
  switch (ignore_flag_for(fault)) {
    case SECURITY_FLAG_IGNORE_UNKNOWN_CA:
      return ERROR_WINHTTP_SECURE_INVALID_CA;
    case SECURITY_FLAG_IGNORE_CERT_CN_INVALID:
      return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
    case SECURITY_FLAG_IGNORE_CERT_DATE_INVALID:
      return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    case SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE:
      return ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE;
    default:
      break;
  }
  switch (fault) {
    case X509_V_ERR_CERT_REVOKED:
      return ERROR_WINHTTP_SECURE_CERT_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return ERROR_WINHTTP_SECURE_CERT_REV_FAILED;
    default:
      return ERROR_WINHTTP_SECURE_INVALID_CERT;
  }
}

// Lets the faults the caller chose to ignore pass, and remembers the first one that may not.
int verify_callback(int preverified, X509_STORE_CTX* store) {
  // Returning 1 lets verification go on, 0 ends the handshake. With only the date bit in
  // ignore_flags, an expired certificate passes, while a self-signed one is recorded in
  // first_fault and stops the handshake.
  if (preverified) return 1;
  const int fault = X509_STORE_CTX_get_error(store);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* channel = static_cast<tls_channel*>(SSL_get_app_data(ssl));
  const DWORD flag = ignore_flag_for(fault);
  if (flag != 0 && (channel->ignore_flags & flag) != 0) return 1;
  if (channel->first_fault == 0) channel->first_fault = fault;
  return 0;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the peer has gone; that
// would end the whole program. The signal is blocked on this thread while OpenSSL runs, and one
// that became pending meanwhile is taken away before the mask is restored.
class sigpipe_guard {
 public:
  sigpipe_guard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before blocking, so that a SIGPIPE which was already waiting is left pending by the
    // destructor.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
  }
  ~sigpipe_guard() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      // A zero time-out makes this a poll that never sleeps. Unblocking with the signal still
      // pending would deliver it.
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  sigpipe_guard(const sigpipe_guard&) = delete;
  sigpipe_guard& operator=(const sigpipe_guard&) = delete;

 private:
  // Signal masks belong to a thread, so the guard must end on the thread that created it.
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

bool protocol_range(DWORD protocols, int& min_version, int& max_version) {
  // No bits at all means both versions. With only the TLS 1.3 bit, minimum and maximum are both
  // 1.3; with both bits the range runs from 1.2 to 1.3.
  if (protocols == 0) protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  const bool tls12 = (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2) != 0;
  const bool tls13 = (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) != 0;
  if (!tls12 && !tls13) return false;  // older protocols are never offered
  min_version = tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  max_version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  return true;
}

tls_channel::~tls_channel() {
  // SSL_set_fd does not hand over the descriptor, so freeing the session leaves the socket open
  // for its owner.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
}

// The direction follows what OpenSSL asked for, not the caller's operation: a write may have to
// read first, and a read may have to write.
bool tls_channel::wait_for(int ssl_error, timeout_ms timeout) {
  return socket_.wait(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeout);
}

bool tls_channel::fail(int ret) {
  // Abort is checked first because a socket that was shut down otherwise looks like a plain
  // connection failure.
  if (socket_.aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
  // Must run before the queue is cleared, since SSL_get_error reads the queue to classify the
  // failure.
  const int error = SSL_get_error(ssl_, ret);
  ERR_clear_error();
  if (error == SSL_ERROR_SYSCALL) return socket_.fail_io(errno);
  return fail_with(ERROR_WINHTTP_CONNECTION_ERROR);
}

bool tls_channel::handshake(const tls_options& options) {
  int min_version = 0, max_version = 0;
  if (!protocol_range(options.protocols, min_version, max_version)) return fail_with(ERROR_NOT_SUPPORTED);
  ignore_flags = options.security_flags;
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr || !SSL_CTX_set_min_proto_version(context_, min_version) ||
      !SSL_CTX_set_max_proto_version(context_, max_version) || !SSL_CTX_set_default_verify_paths(context_))
    return ERR_clear_error(), fail_with(ERROR_WINHTTP_SECURE_FAILURE);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, verify_callback);
  // A peer that closes TCP without a TLS close message then counts as an orderly end, for which
  // read_some returns 0.
  SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // SSL_write_ex may then return after part of the data, which write_all counts off, and a
  // repeated write may pass another buffer address.
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr || !SSL_set_fd(ssl_, socket_.fd()))
    return ERR_clear_error(), fail_with(ERROR_WINHTTP_SECURE_FAILURE);
  // The verify callback finds this channel through the app data, so it must be set before
  // SSL_connect.
  SSL_set_app_data(ssl_, this);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  if (is_ip_literal(options.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, options.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
    SSL_set1_host(ssl_, options.server_name.c_str());
  }
  // The first flag alone checks the server's certificate; the second extends the check to the
  // whole chain.
  if (options.check_revocation) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  const sigpipe_guard no_sigpipe;
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_connect(ssl_);
    if (ret == 1) return true;
    const int error = SSL_get_error(ssl_, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // The limit applies to each wait, not to the handshake as a whole, and the receive limit
      // serves both directions.
      if (!wait_for(error, socket_.receive_timeout())) return false;
      continue;
    }
    ERR_clear_error();
    if (socket_.aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
    // A recorded certificate fault explains the failure better than the general channel error
    // below.
    if (first_fault != 0) return fail_with(error_for_fault(first_fault));
    return fail_with(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
  }
}

bool tls_channel::write_all(const std::uint8_t* bytes, std::size_t count) {
  const sigpipe_guard no_sigpipe;
  while (count > 0) {
    if (socket_.aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
    std::size_t written = 0;
    ERR_clear_error();
    // After a wait the same bytes and count are passed again, as OpenSSL requires of a repeated
    // write. A record holds at most 16384 bytes, so 40000 bytes can go out as 16384, 16384 and
    // 7232.
    const int ret = SSL_write_ex(ssl_, bytes, count, &written);
    if (ret == 1) {
      bytes += written;
      count -= written;
      continue;
    }
    const int error = SSL_get_error(ssl_, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!wait_for(error, socket_.send_timeout())) return false;
      continue;
    }
    return fail(ret);
  }
  return true;
}

long tls_channel::read_some(std::uint8_t* buffer, std::size_t capacity) {
  const sigpipe_guard no_sigpipe;  // a read may write too (alerts, key updates)
  for (;;) {
    if (socket_.aborted()) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED), -1;
    std::size_t got = 0;
    ERR_clear_error();
    const int ret = SSL_read_ex(ssl_, buffer, capacity, &got);
    if (ret == 1) return static_cast<long>(got);
    const int error = SSL_get_error(ssl_, ret);
    // The shutdown done by abort() can look like an orderly end, so the flag is asked again before
    // 0 is returned.
    if (error == SSL_ERROR_ZERO_RETURN)
      return socket_.aborted() ? (fail_with(ERROR_WINHTTP_OPERATION_CANCELLED), -1) : 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!wait_for(error, socket_.receive_timeout())) return -1;
      continue;
    }
    return fail(ret), -1;
  }
}

std::vector<std::uint8_t> tls_channel::peer_certificate() const {
  if (ssl_ == nullptr) return {};
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) return {};
  // The first call only measures. The second advances the pointer it is given, hence the separate
  // variable. The certificate is borrowed from the session and must not be freed here.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

}  // namespace qel::platform::net
