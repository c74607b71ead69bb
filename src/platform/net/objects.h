// Private to the platform layer: the objects behind HINTERNET handles.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/handles.h"
#include "platform/net/http_wire.h"
#include "platform/net/proxy.h"
#include "platform/net/socket.h"
#include "platform/net/tls.h"
#include "platform/winhttp.h"

namespace qel::platform::net {

struct timeouts {
  int connect_ms = 60000;  // the Windows defaults
  int send_ms = 30000;
  int receive_ms = 30000;
};

struct proxy_choice {
  DWORD access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::string name;
};

class internet_object : public detail::kernel_object {
 public:
  // Called by WinHttpCloseHandle on the closing thread: ends calls blocked on the object.
  virtual void abort() noexcept {}
};

class session_object : public internet_object {
 public:
  std::string agent;
  proxy_choice proxy;
  DWORD protocols = 0;  // 0: TLS 1.2 and 1.3
  timeouts limits;
};

class request_object;

class connect_object : public internet_object {
 public:
  std::shared_ptr<session_object> session;
  std::string server;  // as given (an IPv6 address may carry brackets)
  INTERNET_PORT port = 0;
  timeouts limits;

  void abort() noexcept override;
  void add_request(const std::shared_ptr<request_object>& request);

 private:
  std::mutex lock_;
  std::vector<std::weak_ptr<request_object>> requests_;
};

class request_object : public internet_object {
 public:
  enum class phase { opened, sent, received };

  std::shared_ptr<connect_object> connection;
  std::string verb;
  std::string object;
  bool secure = false;
  bool http10 = false;
  header_list headers;
  timeouts limits;
  std::optional<proxy_choice> proxy;  // WINHTTP_OPTION_PROXY, else the session's
  DWORD security_flags = 0;
  bool revocation = false;
  bool redirects_disabled = false;
  std::string site_name;  // WINHTTP_OPTION_QEL_SITE_NAME
  std::string server_basic;
  std::string proxy_basic;

  phase state = phase::opened;
  std::unique_ptr<tcp_socket> socket;
  std::unique_ptr<tls_channel> tls;
  channel* wire = nullptr;
  std::unique_ptr<buffered_writer> writer;
  std::unique_ptr<response_reader> reader;
  std::vector<std::uint8_t> certificate;

  void abort() noexcept override;
  // Creates the socket unless the request was aborted already (then false with 12017).
  bool make_socket();

  std::string host_for_names() const;  // the site: Host, SNI and the certificate's name
  INTERNET_PORT effective_port() const;

 private:
  std::mutex abort_lock_;
  bool aborted_ = false;
};

}  // namespace qel::platform::net
