// The message table of the HTTP client's errors (FormatMessageW with the "winhttp" module).
#include "platform/net/messages.h"

#include "platform/winhttp.h"

namespace qel::platform::net {

// Maps a code to its text with a plain switch and keeps no state, so any thread may call it. The
// strings are literals: they live as long as the program, and the caller must not free or change
// them. Some end with a full stop and some do not, so code that joins or compares messages must
// not count on either form. Case labels must be distinct, so adding a code twice does not compile.
const wchar_t* winhttp_message(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES: return L"No more handles could be generated at this time.";
    // Set by tcp_socket::wait when poll runs out of time, and by fail_io when the system reports
    // ETIMEDOUT.
    case ERROR_WINHTTP_TIMEOUT: return L"The operation timed out";
    // One source is tcp_socket::connect, when the socket has no eventfd to be woken by.
    case ERROR_WINHTTP_INTERNAL_ERROR: return L"An internal error occurred in the HTTP client.";
    case ERROR_WINHTTP_INVALID_URL: return L"The URL is invalid.";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return L"The URL does not use a recognized protocol";
    // tcp_socket::connect reports this for every getaddrinfo failure, so a temporary resolver
    // error reads the same as an unknown name.
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return L"The server name or address could not be resolved";
    case ERROR_WINHTTP_INVALID_OPTION: return L"The option is invalid.";
    case ERROR_WINHTTP_OPTION_NOT_SETTABLE: return L"The option cannot be set.";
    case ERROR_WINHTTP_SHUTDOWN: return L"The HTTP client was shut down.";
    // open_tunnel uses this when a proxy answers CONNECT with 407, so the login in question can be
    // the proxy's and not the site's.
    case ERROR_WINHTTP_LOGIN_FAILURE: return L"The login attempt failed.";
    // Follows an abort from another thread, which takes precedence over the socket error that the
    // abort itself causes.
    case ERROR_WINHTTP_OPERATION_CANCELLED: return L"The operation has been canceled";
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE: return L"The type of handle supplied is incorrect for this operation.";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: return L"The handle supplied is not in the correct state for the operation.";
    // Also covers an unsupported proxy scheme, a malformed proxy address and a proxy that refuses
    // the tunnel, so the server meant may be the proxy.
    case ERROR_WINHTTP_CANNOT_CONNECT: return L"A connection with the server could not be established";
    // For a connection that was made and then failed while sending or receiving; a refused connect
    // gets the text above.
    case ERROR_WINHTTP_CONNECTION_ERROR: return L"The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_RESEND_REQUEST: return L"The request must be resent.";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return L"The date in the certificate is invalid or has expired";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return L"The host name in the certificate is invalid or does not match";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return L"A certificate is required to complete client authentication";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return L"A certificate chain was issued by an authority that is not trusted.";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return L"The revocation status of the certificate could not be checked.";
    case ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN: return L"The call is not allowed before the request is opened.";
    case ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND: return L"The call is not allowed before the request is sent.";
    case ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND: return L"The call is not allowed after the request is sent.";
    case ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN: return L"The call is not allowed after the request is opened.";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return L"The requested header could not be located";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return L"The server response could not be parsed";
    case ERROR_WINHTTP_INVALID_HEADER: return L"The header is invalid.";
    case ERROR_WINHTTP_INVALID_QUERY_REQUEST: return L"The request for a header is invalid.";
    case ERROR_WINHTTP_HEADER_ALREADY_EXISTS: return L"The header already exists.";
    case ERROR_WINHTTP_REDIRECT_FAILED: return L"The redirection failed.";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return L"An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return L"The certificate is invalid.";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return L"The certificate has been revoked.";
    case ERROR_WINHTTP_NOT_INITIALIZED: return L"The HTTP client is not initialized.";
    case ERROR_WINHTTP_SECURE_FAILURE: return L"A security error occurred";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return L"The certificate is not valid for the requested usage.";
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return L"The server sent more headers than allowed.";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return L"The server's headers exceed the allowed size.";
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW: return L"A chunk size line exceeds the allowed size.";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW: return L"The response exceeds the allowed drain size.";
    // Null rather than a general text lets the caller tell an unknown code from a known one. It
    // must be checked before the result is used as a string.
    default: return nullptr;
  }
}

}  // namespace qel::platform::net
