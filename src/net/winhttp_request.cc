// One request of the message handler: connect, send the headers and the body, read the status,
// the headers and the body.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <optional>
#include <vector>

#include "net/message_handler.h"
#include "net/winhttp_exception.h"
#include "platform/errhandlingapi.h"
#include "platform/winsock2.h"
#include "root/text.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/this_task.h"

namespace qel::net::winhttp_sync_message_handler {
namespace {

using platform::DWORD;
using platform::GetLastError;
using platform::HINTERNET;

// Size in bytes of the buffer that carries bodies in both directions, and so the largest piece
// asked of a stream or of the connection at once.
constexpr std::size_t kBufferSize = 65536;
// Upper limit in bytes for the buffer that QueryText grows, so a huge reported length fails
// instead of being allocated.
constexpr DWORD kMaxHeaderBuffer = 16 * 1024 * 1024;
constexpr DWORD kCancelledCode = 1223;


// Makes a cancellation close the handle, both for the current task and, when one is given, for the
// request's own cancellation object. The callback captures the shared pointer, so the SharedHandle
// outlives any late call. The caller owns the two cookies and must keep them as long as
// cancellation is to work.
void RegisterCancellation(tasklib::cancellation_ifc* cancellation, const std::shared_ptr<SharedHandle>& handle,
                          std::shared_ptr<tasklib::keep_registered>& taskCookie,
                          std::shared_ptr<tasklib::keep_registered>& requestCookie) {
  auto close = [handle] { handle->Close(); };
  taskCookie = tasklib::this_task::register_cancellation_callback(close);
  if (cancellation == nullptr) return;
  requestCookie = tasklib::register_cancellation_callback(cancellation, close);
  // Asked after registering, not before, so a cancellation that arrives in between is not lost: it
  // is seen either by the callback or here.
  if (cancellation->is_cancelled()) throw WinHttpException(L"Aborted by cancellation callback", kCancelledCode);
}

// Writes the flags as eight hex digits, lowest byte first, for the error text of OpenRequest:
// 0x00800040 becomes "40008000". The ninth element holds the terminating null.
std::wstring FlagsInMemoryOrder(DWORD flags) {
  wchar_t text[9];
  std::swprintf(text, 9, L"%02X%02X%02X%02X", flags & 0xFF, (flags >> 8) & 0xFF, (flags >> 16) & 0xFF, (flags >> 24) & 0xFF);
  return text;
}

// Formats seconds since 1970 as an HTTP date in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". A
// time that gmtime_r cannot represent gives an empty string.
std::string HttpDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[101] = {};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "%a, %d %b %Y %H:%M:%S GMT" with the English names whatever the locale.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// A header as text: nothing when absent.
std::optional<std::wstring> QueryText(HINTERNET request, DWORD level) {
  std::vector<wchar_t> buffer(4096 / sizeof(wchar_t));
  for (;;) {
    // Lengths go in and come back in bytes, while the vector counts characters, hence the
    // conversions by sizeof(wchar_t). On success the length excludes the terminating null.
    DWORD length = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (platform::WinHttpQueryHeaders(request, level, nullptr, buffer.data(), &length, nullptr))
      return std::wstring(buffer.data(), length / sizeof(wchar_t));
    const DWORD error = GetLastError();
    if (error == platform::ERROR_WINHTTP_HEADER_NOT_FOUND) return std::nullopt;
    // A retry needs a reported length larger than the present buffer, so each round enlarges it
    // and the loop must end. Any other error, or a length above the limit, is thrown.
    const bool grow = (error == platform::ERROR_INSUFFICIENT_BUFFER || error == platform::ERROR_NOT_ENOUGH_MEMORY) &&
                      length > buffer.size() * sizeof(wchar_t) && length <= kMaxHeaderBuffer;
    if (!grow) throw WinHttpException(L"WinHttpQueryHeaders failed.", error);
    // Rounds up to whole characters: with a 4-byte wchar_t, 5001 bytes need 1251 elements, where
    // plain division would give 1250.
    buffer.resize((length + sizeof(wchar_t) - 1) / sizeof(wchar_t));
  }
}

// A response without a status code or reason is not an error here: the field keeps its initial
// value. Any other query failure throws.
HttpResult ReadStatus(HINTERNET request) {
  HttpResult result;
  DWORD status = 0;
  DWORD length = sizeof status;
  if (platform::WinHttpQueryHeaders(request, platform::WINHTTP_QUERY_STATUS_CODE | platform::WINHTTP_QUERY_FLAG_NUMBER,
                                    nullptr, &status, &length, nullptr)) {
    result.status = status & 0xFFFF;
  } else if (GetLastError() != platform::ERROR_WINHTTP_HEADER_NOT_FOUND) {
    ThrowLastWinHttpError(L"WinHttpQueryHeaders failed.");
  }
  if (auto reason = QueryText(request, platform::WINHTTP_QUERY_STATUS_TEXT)) result.reason = root::to_narrow(*reason);
  return result;
}

// The peer's address as text. It is only information for the caller, so a failed query gives an
// empty string and not an exception.
std::wstring RemoteAddress(HINTERNET request) {
  platform::WINHTTP_CONNECTION_INFO info{};
  DWORD length = sizeof info;
  if (!platform::WinHttpQueryOption(request, platform::WINHTTP_OPTION_CONNECTION_INFO, &info, &length)) return {};
  wchar_t text[1024];
  DWORD characters = 1024;
  if (platform::WSAAddressToStringW(reinterpret_cast<platform::SOCKADDR*>(&info.RemoteAddress), sizeof info.RemoteAddress,
                                    nullptr, text, &characters) != 0)
    return {};
  return text;
}

// One call may take fewer bytes than offered, so the pointer and the count advance by what was
// written: of 10 bytes with 4 taken, the next call offers the remaining 6.
void WriteAll(HINTERNET request, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    DWORD written = 0;
    if (!platform::WinHttpWriteData(request, bytes, static_cast<DWORD>(count), &written)) ThrowLastWinHttpError(L"WinHttpWriteData failed.");
    bytes += written;
    count -= written;
  }
}

}  // namespace

// Joins path and query again, so "/a" and "x=1" become "/a?x=1"; the fragment is already gone.
// Escaping is disabled because the URL's parts keep their escapes as written, and "%20" must not
// be escaped a second time. The caller takes ownership of the returned handle.
HINTERNET WinHttp::OpenRequest(const std::wstring& verb, const Url& url) {
  std::wstring target = root::to_wide(url.path);
  if (!url.query.empty()) target += L"?" + root::to_wide(url.query);
  DWORD flags = platform::WINHTTP_FLAG_ESCAPE_DISABLE;
  if (url.scheme == "https") flags |= platform::WINHTTP_FLAG_SECURE;
  HINTERNET request = platform::WinHttpOpenRequest(connection_->Get(), verb.c_str(), target.c_str(), nullptr, nullptr,
                                                   nullptr, flags);
  if (request == nullptr)
    ThrowLastWinHttpError(L"WinHttpOpenRequest(" + (verb.empty() ? std::wstring(L"NULL") : verb) + L"," + target +
                          L",NULL,NULL,[],0x" + FlagsInMemoryOrder(flags) + L") failed.");
  return request;
}

// Runs one request from connecting to the last body byte, in the order WinHTTP requires. Any step
// that fails throws, and the local owners then release the cookies and the request handle.
// serverAddress works both ways: a non-empty value replaces the URL's host for connecting, and
// after the response it receives the address actually reached, or an empty string.
HttpResult WinHttp::SendOne(const std::wstring& verb, const Url& url, IOutputStream* sink, IInputStream* body,
                            const HttpHeaders* requestHeaders, HttpHeaders* responseHeaders,
                            std::wstring* serverAddress, tasklib::cancellation_ifc* cancellation, bool useProxy) {
  const std::wstring host = serverAddress != nullptr && !serverAddress->empty() ? *serverAddress : root::to_wide(url.host);
  // Port 0 asks WinHTTP for the default port, 80 or 443 according to the request's secure flag,
  // which matches how Url reports a missing or default port.
  connection_->Reset(platform::WinHttpConnect(session_.Get(), host.c_str(), url.port, 0));
  if (connection_->Get() == nullptr)
    ThrowLastWinHttpError(L"WinHttpConnect to " + host + L":" + std::to_wstring(url.port) + L" failed.");
  std::shared_ptr<tasklib::keep_registered> connectionTaskCookie, connectionRequestCookie;
  // Registered before the request is opened, so a cancellation can already act on the connection.
  // These cookies last until the function returns.
  RegisterCancellation(cancellation, connection_, connectionTaskCookie, connectionRequestCookie);

  auto request = std::make_shared<SharedHandle>(OpenRequest(verb, url));
  // Declared after the handle: released first, then the handle is closed (also on a throw).
  std::shared_ptr<tasklib::keep_registered> requestTaskCookie, requestRequestCookie;
  RegisterCancellation(cancellation, request, requestTaskCookie, requestRequestCookie);
  const HINTERNET handle = request->Get();

  if (url.scheme == "https" && serverAddress != nullptr && !serverAddress->empty()) {
    // Connected by address: the certificate must still be valid for the site the URL names.
    std::wstring site = root::to_wide(url.host);
    if (!platform::WinHttpSetOption(handle, platform::WINHTTP_OPTION_QEL_SITE_NAME, site.data(), static_cast<DWORD>(site.size())))
      ThrowLastWinHttpError(L"WinHttpSetOption failed.");
  }
  ApplyProxySettings(handle, *proxy_, useProxy);
  ApplyHttpSettings(handle, *http_);
  if (requestHeaders != nullptr)
    for (const std::string& line : requestHeaders->Lines()) {
      const std::wstring wide = root::to_wide(line);
      if (!platform::WinHttpAddRequestHeaders(handle, wide.c_str(), static_cast<DWORD>(wide.size()),
                                              platform::WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA))
        ThrowLastWinHttpError(L"WinHttpAddRequestHeaders failed.");
    }

  // Three ways to announce the body. An unknown size is sent chunked. A size beyond 32 bits does
  // not fit the DWORD parameter, so it travels as a header: 5000000000 gives "Content-Length:
  // 5000000000" with totalLength 0. Any smaller size, including 0 for no body, goes in
  // totalLength.
  std::wstring headers;
  DWORD totalLength = 0;
  const std::uint64_t size = body != nullptr ? body->Size() : 0;
  if (body != nullptr && size == IInputStream::unknown) {
    headers = L"Transfer-Encoding: chunked\r\nExpect:\r\n";
  } else if (size > 0xFFFFFFFFull) {
    headers = L"Content-Length: " + std::to_wstring(size) + L"\r\n";
  } else {
    totalLength = static_cast<DWORD>(size);
  }
  // Set by ReadResponseHeaders from an earlier response's Last-Modified; 0 means no condition. It
  // is cleared before sending, so it applies to one request only, even if that request fails.
  if (preconditionTime != 0) {
    headers += L"If-Unmodified-Since: " + root::to_wide(HttpDate(preconditionTime)) + L"\r\n";
    preconditionTime = 0;
  }
  if (!platform::WinHttpSendRequest(handle, headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                                    nullptr, 0, totalLength, 0))
    ThrowLastWinHttpError(L"WinHttpSendRequest failed.");
  // The certificate can be queried only once the connection stands, so the check follows the
  // sending of the headers. It comes before WriteBody, so a refused server receives no body bytes.
  if (url.scheme == "https" && pinning_ && *pinning_) CheckPinning(handle);
  if (body != nullptr) WriteBody(handle, *body, size);
  if (!platform::WinHttpReceiveResponse(handle, nullptr)) ThrowLastWinHttpError(L"WinHttpReceiveResponse failed.");
  if (serverAddress != nullptr) *serverAddress = RemoteAddress(handle);
  HttpResult result = ReadStatus(handle);
  if (responseHeaders != nullptr) ReadResponseHeaders(handle, *responseHeaders);
  if (sink != nullptr) ReadBody(handle, *sink);
  requestTaskCookie.reset();
  requestRequestCookie.reset();
  return result;
}

// Hands the server's certificate to the pinning callback. A certificate that cannot be obtained
// counts as refused. The query passes ownership of the context to this method, which frees it
// before acting on the verdict.
void WinHttp::CheckPinning(HINTERNET request) {
  platform::PCCERT_CONTEXT certificate = nullptr;
  DWORD length = sizeof certificate;
  if (!platform::WinHttpQueryOption(request, platform::WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &length) ||
      certificate == nullptr)
    throw CertificatePinningFailed();
  const bool accepted = (*pinning_)(certificate);
  platform::CertFreeCertificateContext(certificate);
  if (!accepted) throw CertificatePinningFailed();
}

// Sends the body in one of two framings, matching the headers that SendOne chose: exactly size
// bytes, or chunks until the stream ends. bodyBytesRead_ counts what was taken from the stream,
// which can exceed what is sent.
void WinHttp::WriteBody(HINTERNET request, IInputStream& body, std::uint64_t size) {
  std::vector<std::uint8_t> buffer(kBufferSize);
  if (size != IInputStream::unknown) {
    for (std::uint64_t owed = size; owed > 0;) {
      const std::uint64_t got = body.Read(buffer.data(), buffer.size());
      bodyBytesRead_ += got;
      // A stream that ends before its announced size must not leave the server a short body
      // that looks complete: the request fails and its connection is dropped.
      if (got == 0) throw WinHttpException(L"WinHttpWriteData failed.", platform::ERROR_WINHTTP_CONNECTION_ERROR);
      // Never sends more than announced. For a size of 100000, a first full read leaves 34464
      // owed, and of a second full read only those 34464 bytes go out.
      const std::uint64_t count = std::min(got, owed);
      WriteAll(request, buffer.data(), static_cast<std::size_t>(count));
      owed -= count;
    }
    return;
  }
  for (;;) {
    const std::uint64_t got = body.Read(buffer.data(), buffer.size());
    bodyBytesRead_ += got;
    char line[24];
    // A chunk is its length in hex, CRLF, the data and CRLF: 65536 bytes start with "10000". At
    // the stream's end the same steps write "0", CRLF, CRLF, which is the terminating chunk, so
    // the loop returns only after writing it.
    const int lineLength = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(got));
    WriteAll(request, reinterpret_cast<const std::uint8_t*>(line), static_cast<std::size_t>(lineLength));
    if (got > 0) WriteAll(request, buffer.data(), static_cast<std::size_t>(got));
    WriteAll(request, reinterpret_cast<const std::uint8_t*>("\r\n"), 2);
    if (got == 0) return;
  }
}

void WinHttp::ReadResponseHeaders(HINTERNET request, HttpHeaders& headers) {
  headers.Clear();
  const std::string raw = root::to_narrow(QueryText(request, platform::WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L""));
  // Every CR and every LF ends a piece, empty pieces included, as the header set expects them.
  std::size_t start = 0;
  // In "A: 1\r\nB: 2" the pieces are "A: 1", an empty one between CR and LF, and "B: 2". The last
  // piece has no terminator and runs to the end of the text.
  for (;;) {
    const auto end = raw.find_first_of("\r\n", start);
    const auto [name, value] = HttpHeaders::ParseLine(std::string_view(raw).substr(start, end == std::string::npos ? std::string::npos : end - start));
    headers.Add(name, value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  platform::SYSTEMTIME time{};
  DWORD length = sizeof time;
  // WinHTTP parses the date itself. Without a Last-Modified header preconditionTime is left alone,
  // and the next request gets no condition from this response.
  if (!platform::WinHttpQueryHeaders(request, platform::WINHTTP_QUERY_LAST_MODIFIED | platform::WINHTTP_QUERY_FLAG_SYSTEMTIME,
                                     nullptr, &time, &length, nullptr)) {
    if (GetLastError() == platform::ERROR_WINHTTP_HEADER_NOT_FOUND) return;
    ThrowLastWinHttpError(L"WinHttpQueryHeaders failed.");
  }
  std::tm tm{};
  // SYSTEMTIME holds the full year and months from 1, tm counts years from 1900 and months from 0:
  // March 2024 becomes 124 and 2. timegm reads the fields as UTC, the reverse of HttpDate.
  tm.tm_year = time.wYear - 1900;
  tm.tm_mon = time.wMonth - 1;
  tm.tm_mday = time.wDay;
  tm.tm_hour = time.wHour;
  tm.tm_min = time.wMinute;
  tm.tm_sec = time.wSecond;
  preconditionTime = static_cast<std::int64_t>(::timegm(&tm));
}

// Passes the body to the sink piece by piece, so memory use here stays at one buffer whatever the
// body's size. An available count of 0 marks the end of the response.
void WinHttp::ReadBody(HINTERNET request, IOutputStream& sink) {
  if (auto length = QueryText(request, platform::WINHTTP_QUERY_CONTENT_LENGTH)) {
    // The sink hears the announcement as it stands: it alone knows how much it may hold, and a
    // sink with a bound refuses a body announced beyond it before a byte is read.
    const std::uint64_t announced = std::wcstoull(length->c_str(), nullptr, 0);
    // Text that is no number also parses as 0, so such a header leads to no reservation.
    if (announced != 0) sink.Reserve(announced);
  }
  std::vector<std::uint8_t> buffer(kBufferSize);
  for (;;) {
    DWORD available = 0;
    if (!platform::WinHttpQueryDataAvailable(request, &available)) ThrowLastWinHttpError(L"WinHttpQueryDataAvailable failed.");
    if (available == 0) return;
    while (available > 0) {
      DWORD read = 0;
      // More may be available than the buffer holds: 150000 bytes are read as 65536, 65536 and
      // 18928, if each read is filled.
      const DWORD wanted = std::min<DWORD>(available, kBufferSize);
      if (!platform::WinHttpReadData(request, buffer.data(), wanted, &read)) ThrowLastWinHttpError(L"WinHttpReadData failed.");
      if (read == 0) return;
      sink.Write(buffer.data(), read);
      // The minimum keeps the unsigned count from wrapping below zero.
      available -= std::min(available, read);
    }
  }
}

}  // namespace qel::net::winhttp_sync_message_handler
