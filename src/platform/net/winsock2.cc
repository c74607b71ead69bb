// Certificate contexts and socket address texts of the HTTP client.
#include "platform/winsock2.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/unicode.h"
#include "platform/wincrypt.h"

namespace qel::platform {

// Frees certificate contexts together with their encoded bytes, and turns IPv4 and IPv6 socket
// addresses into wide text. The two calls share no state. Freeing null does nothing and still
// returns TRUE.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context != nullptr) {
    delete[] context->pbCertEncoded;
    delete context;
  }
  return TRUE;
}

int WSAAddressToStringW(SOCKADDR* address, DWORD address_length, WSAPROTOCOL_INFOW* protocol_info, LPWSTR text,
                        LPDWORD length) {
  constexpr int kSocketError = -1;
  // The comma expression sets the error and then yields -1 as the return value.
  if (address == nullptr || length == nullptr || protocol_info != nullptr) return SetLastError(WSAEFAULT), kSocketError;
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  std::string result;
  // Windows numbers AF_INET6 as 23, unlike Linux, so both values are accepted. The inet_ntop call
  // for this branch therefore names AF_INET6 itself instead of passing sa_family.
  constexpr USHORT kWindowsInet6 = 23;
  if (address->sa_family == AF_INET && address_length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    result = host;
    // Appended piece by piece: g++ 12 warns about a text + temporary string here (a false
    // alarm of its string-overflow check).
    if (port != 0) result.append(":").append(std::to_string(port));
  } else if ((address->sa_family == AF_INET6 || address->sa_family == kWindowsInet6) &&
             address_length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in{};
    std::memcpy(&in, address, sizeof in);
    ::inet_ntop(AF_INET6, &in.sin6_addr, host, sizeof host);
    port = ntohs(in.sin6_port);
    result = host;
    // The brackets keep the port apart from the address's own colons: ::1 with port 443 gives
    // [::1]:443. Port 0 leaves the bare address.
    if (port != 0) result.insert(0, 1, '[').append("]:").append(std::to_string(port));
  } else {
    return SetLastError(WSAEINVAL), kSocketError;
  }
  const std::wstring wide = unicode::utf8_to_wide(result);
  if (text == nullptr || *length < wide.size() + 1) {
    *length = static_cast<DWORD>(wide.size() + 1);
    return SetLastError(WSAEFAULT), kSocketError;
  }
  std::wmemcpy(text, wide.c_str(), wide.size() + 1);
  *length = static_cast<DWORD>(wide.size() + 1);
  return 0;
}

}  // namespace qel::platform
