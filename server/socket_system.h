// The socket layer's own: the system headers of the BSD socket calls that POSIX and Winsock both have.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// The IPv4 socket address of `address` and `port` (both host order).
inline sockaddr_in SocketAddress(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address);
    out.sin_port = htons(port);
    return out;
}

// The resolver's words for a getaddrinfo failure.
std::string ResolverErrorText(int code);
