// Socket address texts. Addresses use the Windows layout, which matches Linux's sockaddr_in and
// sockaddr_in6 (family first, port in network order).
#pragma once

#include <cstdint>

#include "platform/windef.h"

namespace qel::platform {

inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;

struct SOCKADDR {
  USHORT sa_family;
  char sa_data[14];
};

struct SOCKADDR_STORAGE {
  SHORT ss_family;
  char padding[118];
  std::int64_t align;
};

struct WSAPROTOCOL_INFOW;

// "a.b.c.d:port" or "[v6]:port" (the port left out when 0) for AF_INET and AF_INET6 (10 on
// Linux, 23 on Windows: both accepted). length is in characters, terminator included; too small:
// WSAEFAULT with the needed length. Other families: WSAEINVAL. protocol_info must be null.
int WSAAddressToStringW(SOCKADDR* address, DWORD address_length, WSAPROTOCOL_INFOW* protocol_info,
                        LPWSTR text, LPDWORD length);

}  // namespace qel::platform
