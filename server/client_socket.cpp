// The client end's addresses, alike on every platform: the BSD calls POSIX and Winsock share.
#include "server/client_socket.h"

#include "server/socket_system.h"

std::optional<std::uint32_t> ParseIPv4(const std::string& text)
{
    // ResolveIPv4 makes no such call itself; it relies on trying ParseIPv4 first, so this has to
    // stay ahead of the address calls.
    StartSockets();
    in_addr in{};
    if (::inet_pton(AF_INET, text.c_str(), &in) != 1)
        return std::nullopt;
    return ntohl(in.s_addr);
}

Expected<std::uint32_t> ResolveIPv4(const std::string& host)
{
    if (const std::optional<std::uint32_t> numeric = ParseIPv4(host))
        return *numeric;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr)
        return Failure{ResolverErrorText(error)};
    // Takes the first address found, copied out before freeaddrinfo releases the list.
    const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return address;
}
