/*
 * Carries out one request from settings to result. Send builds a context with a session of its
 * own, and PerformByWinHttp picks the verb and streams by method, asks DecideProxy for the route
 * and calls SendOne once, or a second time without the proxy. What must survive from the first run
 * to the second, the count of body bytes read and the precondition time, is kept in the context.
 */
#include "net/message_handler.h"

#include "net/winhttp_exception.h"
#include "platform/errhandlingapi.h"
#include "root/exceptions.h"

namespace qel::net {

// The process-wide settings are copied here, once; replacing them later does not affect this
// handler.
HttpMessageHandler::HttpMessageHandler()
    : proxySettings_(MakeProxySettings()), httpSettings_(MakeHttpSettings()) {}

HttpMessageHandler::~HttpMessageHandler() = default;

HttpResult& WinHttpSyncMessageHandler::Send(HttpResult& result, const HttpRequest& request) {
  winhttp_sync_message_handler::WinHttp context(GetProxySettings(), GetHttpSettings(), GetPinningCheck());
  // Filled in place of the caller's result, which therefore stays unchanged when the request
  // throws.
  HttpResult outcome;
  winhttp_sync_message_handler::PerformByWinHttp(outcome, context, request);
  result = std::move(outcome);
  return result;
}

namespace winhttp_sync_message_handler {

// Takes ownership of the new handle. The exchange hands the old value to just one caller, so when
// two threads close at once, the second gets null and does nothing.
void SharedHandle::Reset(platform::HINTERNET handle) {
  if (platform::HINTERNET old = handle_.exchange(handle)) platform::WinHttpCloseHandle(old);
}

WinHttp::WinHttp(std::shared_ptr<ProxySettings> proxy, std::shared_ptr<HttpSettings> http, std::shared_ptr<PinningCheck> pinning)
    : proxy_(std::move(proxy)), http_(std::move(http)), pinning_(std::move(pinning)),
      connection_(std::make_shared<SharedHandle>()) {
  const std::wstring proxyName = ProxyName(*proxy_);
  session_.Reset(platform::WinHttpOpen(http_->userAgent.c_str(), ProxyAccessType(*proxy_),
                                       proxyName.empty() ? nullptr : proxyName.c_str(), nullptr, 0));
  // When a throw leaves this constructor, ~WinHttp does not run; session_ is already a complete
  // member and closes an open session itself.
  if (session_.Get() == nullptr) ThrowLastWinHttpError(L"WinHttpOpen failed.");
  // Only TLS 1.2 and 1.3: a session that cannot be limited to them is not used at all.
  platform::DWORD protocols = platform::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | platform::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!platform::WinHttpSetOption(session_.Get(), platform::WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
    ThrowLastWinHttpError(L"WinHttpSetOption failed.");
  // Only the low 32 bits count: 3600000 passes unchanged, 0x100000001 becomes 1 and 0xFFFFFFFF
  // becomes -1. Name resolution and connecting have a fixed limit of 15 seconds each.
  const int timeout = static_cast<int>(static_cast<platform::DWORD>(http_->timeout));
  if (!platform::WinHttpSetTimeouts(session_.Get(), 15000, 15000, timeout, timeout))
    ThrowLastWinHttpError(L"WinHttpSetTimeouts failed.");
}

WinHttp::~WinHttp() {
  // Closed explicitly because the handle is shared: dropping this reference would leave the
  // connection open if another owner still held it.
  connection_->Close();  // the connection before the session
  session_.Close();
}

namespace {

// A false part makes PerformByWinHttp pass null, so a sink or body that the request carries is
// ignored for that method.
struct MethodParts {
  const wchar_t* verb;
  bool sendsBody;
  bool readsBody;
  bool usesPrecondition;
};

MethodParts PartsOf(std::uint32_t method) {
  switch (method) {
    case HttpRequest::Get: return {L"GET", false, true, true};
    case HttpRequest::GetWithoutBody: return {L"GET", false, false, true};
    case HttpRequest::Post: return {L"POST", true, true, false};
    case HttpRequest::Put: return {L"PUT", true, true, false};
    default:
      throw exceptions::error("qel::net::winhttp_sync_message_handler::PerformByWinHttp: Http request {} is not implemented",
                              method);
  }
}

}  // namespace

void PerformByWinHttp(HttpResult& result, WinHttp& context, const HttpRequest& request) {
  // Comes first so that an unknown method throws before a proxy decision or a connection is made.
  const MethodParts parts = PartsOf(request.method);
  if (parts.usesPrecondition) context.preconditionTime = request.preconditionTime;
  const ProxyDecision decision = DecideProxy(context.Proxy());
  auto run = [&](bool useProxy) {
    return context.SendOne(parts.verb, request.url, parts.readsBody ? request.responseSink.get() : nullptr,
                           parts.sendsBody ? request.body.get() : nullptr, request.requestHeaders.get(),
                           request.responseHeaders.get(), &request.serverAddress, request.cancellation.get(), useProxy);
  };
  if (decision.useProxy && decision.retryDirect) {
    try {
      result = run(true);
    } catch (const exceptions::error&) {
      // A body stream cannot be rewound: once a byte of it was read, a direct run would send a
      // different body, so the failure goes up instead.
      if (context.BodyBytesRead() > 0) throw;
      // Outside the try block's protection: if the direct run fails too, its error goes up and not
      // the proxy's.
      result = run(false);
    }
  } else {
    result = run(decision.useProxy);
  }
  // Reached only after a successful run, so a failed request keeps the time it came with.
  if (parts.usesPrecondition) request.preconditionTime = context.preconditionTime;
}

}  // namespace winhttp_sync_message_handler
}  // namespace qel::net
