// The WinHTTP-named option and header queries.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/net/objects.h"
#include "platform/unicode.h"
#include "platform/wincrypt.h"
#include "platform/winhttp.h"

namespace qel::platform {
namespace {

using net::request_object;
using net::session_object;

using platform::detail::fail_with;

// Sets and reads options on session and request handles, and serves the headers of a received
// response. The three public calls at the end resolve the handle to an object, check its kind or
// state, and pass the work to the helpers above them. Fixed-size option values cross the caller's
// untyped buffer through read_option and write_option, which check the size before copying. A
// header query first gets its value as a string, then hands it out as a number, a date or wide
// text.
template <typename T>
bool read_option(LPVOID buffer, DWORD length, T& value) {
  // A longer buffer is accepted and only its first sizeof(T) bytes count. On failure value keeps
  // what the caller put there.
  if (buffer == nullptr || length < sizeof(T)) return fail_with(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(&value, buffer, sizeof(T));
  return true;
}

// Lets a caller ask for the size first: a null or short buffer fails with
// ERROR_INSUFFICIENT_BUFFER but leaves sizeof(T) in length. For a DWORD that is 4, and a second
// call with 4 bytes succeeds.
template <typename T>
BOOL write_option(LPVOID buffer, LPDWORD length, const T& value) {
  if (length == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr || *length < sizeof(T)) {
    *length = sizeof(T);
    return fail_with(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, &value, sizeof(T));
  *length = sizeof(T);
  return TRUE;
}

BOOL set_session_option(session_object& session, DWORD option, LPVOID buffer, DWORD length) {
  DWORD value = 0;
  if (option != WINHTTP_OPTION_SECURE_PROTOCOLS) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  if (!read_option(buffer, length, value)) return FALSE;
  // The range is worked out only for its verdict: both bounds are dropped and the mask itself is
  // stored. A refused mask leaves the session's earlier setting in place.
  int min_version = 0, max_version = 0;
  // Only TLS 1.2 and newer are ever offered: a set without them cannot be honoured.
  if (!net::protocol_range(value, min_version, max_version)) return fail_with(ERROR_NOT_SUPPORTED);
  session.protocols = value;
  return TRUE;
}

BOOL set_proxy(request_object& request, LPVOID buffer, DWORD length) {
  WINHTTP_PROXY_INFO info{};
  if (!read_option(buffer, length, info)) return FALSE;
  net::proxy_choice choice;
  choice.access_type = info.dwAccessType;
  // A null name becomes an empty one, so the next check catches both for a named proxy. Other
  // access types may come without a name.
  choice.name = info.lpszProxy == nullptr ? std::string() : unicode::wide_to_utf8(info.lpszProxy);
  if (choice.access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && choice.name.empty())
    return fail_with(ERROR_INVALID_PARAMETER);
  // Assigned last, so a refused call leaves the request's earlier proxy as it was.
  request.proxy = choice;
  return TRUE;
}

BOOL set_request_option(request_object& request, DWORD option, LPVOID buffer, DWORD length) {
  // This comes before the switch, so in any other phase even an unknown option reports the state
  // error.
  if (request.state != request_object::phase::opened) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  DWORD value = 0;
  switch (option) {
    case WINHTTP_OPTION_PROXY:
      return set_proxy(request, buffer, length);
    case WINHTTP_OPTION_HTTP_VERSION: {
      // Major then minor, so the buffer must hold 8 bytes. {1, 0} sets http10, {1, 1} clears it,
      // and {1, 2} ends in the error.
      DWORD version[2] = {};
      if (!read_option(buffer, length, version)) return FALSE;
      // HTTP/2 is not spoken here; such a request goes out as HTTP/1.1, which every server takes.
      if (version[0] == 1 && version[1] <= 1)
        request.http10 = version[1] == 0;
      else if (version[0] != 2 || version[1] != 0)
        return fail_with(ERROR_INVALID_PARAMETER);
      return TRUE;
    }
    case WINHTTP_OPTION_DISABLE_FEATURE:
      if (!read_option(buffer, length, value)) return FALSE;
      // The old value is ORed in, so a later call without this bit does not turn redirects back
      // on.
      request.redirects_disabled = request.redirects_disabled || (value & WINHTTP_DISABLE_REDIRECTS) != 0;
      return TRUE;
    case WINHTTP_OPTION_ENABLE_FEATURE:
      if (!read_option(buffer, length, value)) return FALSE;
      request.revocation = request.revocation || (value & WINHTTP_ENABLE_SSL_REVOCATION) != 0;
      return TRUE;
    case WINHTTP_OPTION_SECURITY_FLAGS:
      if (!read_option(buffer, length, value)) return FALSE;
      // Unlike the two feature options, this replaces the whole set: passing 0 clears flags set
      // earlier.
      request.security_flags = value;
      return TRUE;
    case WINHTTP_OPTION_QEL_SITE_NAME:
      if (buffer == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
      // Here length counts wide characters, not bytes, and the name needs no terminator because
      // the view ends at length.
      request.site_name = unicode::wide_to_utf8(std::wstring_view(static_cast<const wchar_t*>(buffer), length));
      return TRUE;
    default:
      return fail_with(ERROR_WINHTTP_INVALID_OPTION);
  }
}

// The context holds its own copy of the DER bytes, so it does not depend on the request's
// lifetime. The caller owns it and releases it with CertFreeCertificateContext, which uses
// delete[] for the bytes and delete for the struct; the allocations here must keep matching that.
PCCERT_CONTEXT make_certificate_context(const std::vector<std::uint8_t>& der) {
  auto* context = new CERT_CONTEXT{};
  context->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  context->pbCertEncoded = new BYTE[der.size()];
  std::memcpy(context->pbCertEncoded, der.data(), der.size());
  context->cbCertEncoded = static_cast<DWORD>(der.size());
  return context;
}

void to_windows_address(const sockaddr_storage& in, SOCKADDR_STORAGE& out) {
  // The byte copy relies on equal sizes, so a mismatch stops the build.
  static_assert(sizeof(SOCKADDR_STORAGE) == sizeof(sockaddr_storage));
  std::memcpy(&out, &in, sizeof out);  // the same layout: family, then port and address
}

BOOL query_request_option(request_object& request, DWORD option, LPVOID buffer, LPDWORD length) {
  switch (option) {
    case WINHTTP_OPTION_SECURITY_FLAGS:
      return write_option(buffer, length, request.security_flags);
    case WINHTTP_OPTION_SERVER_CERT_CONTEXT:
      if (request.certificate.empty()) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      // The buffer is checked before a context is made, because one built for a failing write
      // would have no owner. The null context is passed only so that write_option can report the
      // size or the error.
      if (length == nullptr || buffer == nullptr || *length < sizeof(PCCERT_CONTEXT))
        return write_option(buffer, length, PCCERT_CONTEXT{});
      return write_option(buffer, length, make_certificate_context(request.certificate));
    case WINHTTP_OPTION_CONNECTION_INFO: {
      WINHTTP_CONNECTION_INFO info{};
      sockaddr_storage local{}, remote{};
      // Both ends must be known: without a socket, or when either address cannot be read, nothing
      // is written to the caller's buffer.
      if (!request.socket || !request.socket->local_address(local) || !request.socket->peer_address(remote))
        return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      info.cbSize = sizeof info;
      to_windows_address(local, info.LocalAddress);
      to_windows_address(remote, info.RemoteAddress);
      return write_option(buffer, length, info);
    }
    default:
      return fail_with(ERROR_WINHTTP_INVALID_OPTION);
  }
}

// ---- headers ----

const char* header_name_of(DWORD level) {
  switch (level) {
    case WINHTTP_QUERY_CONTENT_TYPE:
      return "Content-Type";
    case WINHTTP_QUERY_CONTENT_LENGTH:
      return "Content-Length";
    case WINHTTP_QUERY_DATE:
      return "Date";
    case WINHTTP_QUERY_LAST_MODIFIED:
      return "Last-Modified";
    case WINHTTP_QUERY_CONTENT_ENCODING:
      return "Content-Encoding";
    case WINHTTP_QUERY_LOCATION:
      return "Location";
    case WINHTTP_QUERY_TRANSFER_ENCODING:
      return "Transfer-Encoding";
    default:
      // header_text turns this into ERROR_WINHTTP_INVALID_QUERY_REQUEST, which keeps an unknown
      // level apart from a known header that the response lacks.
      return nullptr;
  }
}

// text must come in empty, because the WINHTTP_QUERY_RAW_HEADERS case appends to it. When the
// result is false the error has already been set, so the caller only passes the failure on.
bool header_text(const net::response_reader& response, DWORD level, LPCWSTR name, std::string& text) {
  switch (level) {
    case WINHTTP_QUERY_STATUS_CODE:
      text = std::to_string(response.status);
      return true;
    case WINHTTP_QUERY_STATUS_TEXT:
      text = response.reason;
      // Leaves the switch so that the check at the end can refuse an empty reason; the other
      // successful cases return directly.
      break;
    case WINHTTP_QUERY_VERSION:
      text = response.version;
      return true;
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      text = response.raw_head;
      return true;
    case WINHTTP_QUERY_RAW_HEADERS:  // lines separated by NUL characters, the last one doubled
      // The last two characters, the line end of the closing blank line, are cut first. A head of
      // A CR LF B CR LF CR LF thus becomes A NUL B NUL, and the NUL added after the loop makes the
      // double ending.
      for (char c : response.raw_head.substr(0, response.raw_head.size() - 2))
        if (c != '\r') text += c == '\n' ? '\0' : c;
      text += '\0';
      return true;
    case WINHTTP_QUERY_CUSTOM: {
      if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
      const std::string* value = response.header(unicode::wide_to_utf8(name));
      if (value == nullptr) return fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND);
      text = *value;
      return true;
    }
    default: {
      const char* header = header_name_of(level);
      if (header == nullptr) return fail_with(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
      const std::string* value = response.header(header);
      if (value == nullptr) return fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND);
      text = *value;
      return true;
    }
  }
  // A status line without a reason has no status text.
  return !text.empty() || fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND);
}

// RFC 1123, RFC 850 and asctime dates, all GMT.
bool parse_http_date(const std::string& text, SYSTEMTIME& out) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Room for the three letters that %3s may store and the terminator.
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The two RFC forms have a comma after the weekday and are read from behind it, so the weekday's
  // length does not matter. The asctime form has none and skips its weekday with %*3s.
  const auto comma = text.find(',');
  bool parsed = false;
  if (comma != std::string::npos && std::sscanf(text.c_str() + comma + 1, " %2d %3s %4d %2d:%2d:%2d", &day, month,
                                                &year, &hour, &minute, &second) == 6) {
    parsed = true;
  } else if (comma != std::string::npos && std::sscanf(text.c_str() + comma + 1, " %2d-%3s-%2d %2d:%2d:%2d", &day,
                                                       month, &year, &hour, &minute, &second) == 6) {
    // Two-digit years turn at 70: 69 becomes 2069 and 70 becomes 1970.
    year += year < 70 ? 2000 : 1900;
    parsed = true;
  } else if (std::sscanf(text.c_str(), "%*3s %3s %2d %2d:%2d:%2d %4d", month, &day, &hour, &minute, &second, &year) ==
             6) {
    parsed = true;
  }
  // Stays -1 when no month matches. The comparison is case-sensitive, so "nov" is refused.
  int month_index = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) month_index = i;
  // Second 60 allows for a leap second, and day 31 passes for every month; the conversion below
  // rolls such values over. SYSTEMTIME years start at 1601.
  if (!parsed || month_index < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1601)
    return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month_index;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Reads the fields as UTC, so the machine's time zone does not shift the result.
  const std::time_t t = ::timegm(&tm);  // also gives the weekday
  std::tm normal{};
  ::gmtime_r(&t, &normal);
  // Filled from the normalised fields, not the parsed ones: 31 Apr comes out as 1 May with that
  // day's weekday. The additions undo tm's counting of years from 1900 and months from 0.
  out = SYSTEMTIME{static_cast<WORD>(normal.tm_year + 1900), static_cast<WORD>(normal.tm_mon + 1),
                   static_cast<WORD>(normal.tm_wday),        static_cast<WORD>(normal.tm_mday),
                   static_cast<WORD>(normal.tm_hour),        static_cast<WORD>(normal.tm_min),
                   static_cast<WORD>(normal.tm_sec),         0};
  return true;
}

// Lengths are in bytes, and length must not be null, which WinHttpQueryHeaders checks. The size
// asked for includes the terminator, the size reported on success does not: with 4-byte WCHARs,
// "OK" needs 12 and reports 8.
BOOL write_text(const std::string& text, LPVOID buffer, LPDWORD length) {
  const std::wstring wide = unicode::utf8_to_wide(text);
  const DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return fail_with(ERROR_INSUFFICIENT_BUFFER);
  }
  // Copies by size, not up to the first NUL, since a raw header list has NULs inside.
  std::memcpy(buffer, wide.c_str(), needed);
  *length = needed - sizeof(WCHAR);
  return TRUE;
}

}  // namespace

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  auto object = detail::lookup_as<net::internet_object>(handle);
  if (!object) return FALSE;
  if (auto session = std::dynamic_pointer_cast<session_object>(object))
    return set_session_option(*session, option, buffer, length);
  if (auto request = std::dynamic_pointer_cast<request_object>(object))
    return set_request_option(*request, option, buffer, length);
  // Reached by handles that are neither a session nor a request.
  return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
  auto object = detail::lookup_as<net::internet_object>(handle);
  if (!object) return FALSE;
  if (auto session = std::dynamic_pointer_cast<session_object>(object)) {
    if (option != WINHTTP_OPTION_SECURE_PROTOCOLS) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    // 0 means that no protocols were chosen for the session, so the default pair is reported
    // instead.
    const DWORD protocols = session->protocols != 0
                                ? session->protocols
                                : WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    return write_option(buffer, length, protocols);
  }
  if (auto request = std::dynamic_pointer_cast<request_object>(object))
    return query_request_option(*request, option, buffer, length);
  return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD info_level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                         LPDWORD index) {
  auto request = detail::lookup_as<request_object>(handle);
  if (!request) return FALSE;
  if (length == nullptr || (info_level & WINHTTP_QUERY_FLAG_REQUEST_HEADERS)) return fail_with(ERROR_INVALID_PARAMETER);
  // The response reader is dereferenced below, so this check must come first.
  if (request->state != request_object::phase::received) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (index != nullptr && *index != 0) return fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND);  // one value per name
  std::string text;
  // The low 16 bits select the header; the flags tested below sit above them and only choose the
  // output form.
  if (!header_text(*request->reader, info_level & 0xFFFF, name, text)) return FALSE;
  if (index != nullptr) *index = 1;
  if (info_level & WINHTTP_QUERY_FLAG_NUMBER) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // The empty check is needed because strtoul stops at the terminator of an empty string too.
    // With a 64-bit unsigned long, 4294967296 parses but does not fit a DWORD, so it is refused
    // instead of being cut to 0.
    if (text.empty() || *end != '\0' || value > 0xFFFFFFFFul) return fail_with(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    return write_option(buffer, length, static_cast<DWORD>(value));
  }
  if (info_level & WINHTTP_QUERY_FLAG_SYSTEMTIME) {
    SYSTEMTIME time{};
    if (!parse_http_date(text, time)) return fail_with(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    return write_option(buffer, length, time);
  }
  return write_text(text, buffer, length);
}

}  // namespace qel::platform
