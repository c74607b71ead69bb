// The message handler: performs one HttpRequest synchronously over the WinHTTP-named client of
// the platform layer. Each request gets a session, a connection and a request handle of its
// own; nothing carries over between requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_request.h"
#include "net/http_settings.h"
#include "platform/wincrypt.h"
#include "platform/winhttp.h"

namespace qel::tasklib {
class cancellation_ifc;
}

namespace qel::net {

// Takes the server certificate and answers true to accept it.
using PinningCheck = std::function<bool(platform::PCCERT_CONTEXT)>;

class HttpMessageHandler {
 public:
  HttpMessageHandler();
  virtual ~HttpMessageHandler();
  HttpMessageHandler(const HttpMessageHandler&) = delete;
  HttpMessageHandler& operator=(const HttpMessageHandler&) = delete;

  // Fills and returns `result` whatever the status; failures are exceptions. Writes the
  // request's server address and (GET) precondition time back.
  virtual HttpResult& Send(HttpResult& result, const HttpRequest& request) = 0;

  std::shared_ptr<ProxySettings> GetProxySettings() const { return std::atomic_load(&proxySettings_); }
  std::shared_ptr<HttpSettings> GetHttpSettings() const { return std::atomic_load(&httpSettings_); }
  std::shared_ptr<PinningCheck> GetPinningCheck() const { return std::atomic_load(&pinningCheck_); }
  // This program installs none.
  void SetPinningCheck(std::shared_ptr<PinningCheck> check) { std::atomic_store(&pinningCheck_, std::move(check)); }

 private:
  std::shared_ptr<ProxySettings> proxySettings_;
  std::shared_ptr<HttpSettings> httpSettings_;
  std::shared_ptr<PinningCheck> pinningCheck_;
};

class WinHttpSyncMessageHandler : public HttpMessageHandler {
 public:
  HttpResult& Send(HttpResult& result, const HttpRequest& request) override;
};

namespace winhttp_sync_message_handler {

// An HINTERNET that a cancellation callback on another thread may close: whoever exchanges it
// out first closes it, so it is closed exactly once.
class SharedHandle {
 public:
  explicit SharedHandle(platform::HINTERNET handle = nullptr) : handle_(handle) {}
  ~SharedHandle() { Close(); }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;
  platform::HINTERNET Get() const { return handle_.load(); }
  void Reset(platform::HINTERNET handle);
  void Close() { Reset(nullptr); }

 private:
  std::atomic<platform::HINTERNET> handle_;
};

// The per-request context: the session, the settings, the connection and the precondition time.
class WinHttp {
 public:
  WinHttp(std::shared_ptr<ProxySettings> proxy, std::shared_ptr<HttpSettings> http, std::shared_ptr<PinningCheck> pinning);
  ~WinHttp();
  WinHttp(const WinHttp&) = delete;
  WinHttp& operator=(const WinHttp&) = delete;

  // One request over a new connection; the body's Read count is kept in BodyBytesRead().
  HttpResult SendOne(const std::wstring& verb, const Url& url, IOutputStream* sink, IInputStream* body,
                     const HttpHeaders* requestHeaders, HttpHeaders* responseHeaders, std::wstring* serverAddress,
                     tasklib::cancellation_ifc* cancellation, bool useProxy);

  const ProxySettings& Proxy() const { return *proxy_; }
  std::int64_t preconditionTime = 0;
  std::uint64_t BodyBytesRead() const { return bodyBytesRead_; }

 private:
  platform::HINTERNET OpenRequest(const std::wstring& verb, const Url& url);
  void WriteBody(platform::HINTERNET request, IInputStream& body, std::uint64_t size);
  void ReadResponseHeaders(platform::HINTERNET request, HttpHeaders& headers);
  void ReadBody(platform::HINTERNET request, IOutputStream& sink);
  void CheckPinning(platform::HINTERNET request);

  SharedHandle session_;
  std::shared_ptr<ProxySettings> proxy_;
  std::shared_ptr<HttpSettings> http_;
  std::shared_ptr<PinningCheck> pinning_;
  std::shared_ptr<SharedHandle> connection_;
  std::uint64_t bodyBytesRead_ = 0;
};

// Chooses the verb and the parts by the request's method and runs the proxy decision.
void PerformByWinHttp(HttpResult& result, WinHttp& context, const HttpRequest& request);

}  // namespace winhttp_sync_message_handler
}  // namespace qel::net
