// Winsock behind the client end of a connection (the Windows build).
#include "server/client_socket.h"

#include "server/socket_system.h"

#include <windows.h>

#include <algorithm>

#include "server/winsock_error.h"

namespace {

// Winsock keeps its own error code apart from errno; read it before another Winsock call can
// replace it.
std::error_code lastError()
{
    return {::WSAGetLastError(), WinsockCategory()};
}

SOCKET handle(const Socket& socket)
{
    return static_cast<SOCKET>(socket.fd());
}

// Winsock counts in int.
int clampedCount(std::size_t count)
{
    // Without the cap a larger count could turn negative in the cast. Callers go by the returned
    // byte count, so a shortened send is still reported correctly.
    return static_cast<int>(std::min<std::size_t>(count, 0x7fffffff));
}

// The option's size comes from Value, so pass the exact type Winsock expects: DWORD for the
// timeouts, BOOL for TCP_NODELAY.
template <typename Value>
void setOption(const Socket& socket, int level, int name, const Value& value)
{
    ::setsockopt(handle(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

} // namespace

std::string ResolverErrorText(int code)
{
    return ::gai_strerrorA(code);
}

// Compares code and category exactly, so the generic timed_out that connect() returns does not
// match here.
bool WaitExpired(const std::error_code& error)
{
    // SO_RCVTIMEO and SO_SNDTIMEO end a blocking call with WSAETIMEDOUT.
    return error == std::error_code(WSAETIMEDOUT, WinsockCategory());
}

ClientSocket::ClientSocket()
{
    // Winsock must be started before a socket can be made, so socket_ is filled in the body and
    // not in an initializer.
    StartSockets();
    // Overlapped, or Winsock ignores the receive and send timeouts of setTimeouts().
    socket_ = Socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket_.valid())
        throw std::system_error(lastError(), "socket");
    // Non-blocking until setTimeouts(), so that connect() returns at once and WSAPoll bounds the
    // wait.
    u_long on = 1;
    ::ioctlsocket(handle(socket_), FIONBIO, &on);
}

std::error_code ClientSocket::bindSource(std::uint32_t address)
{
    const sockaddr_in local = SocketAddress(address, 0);
    if (::bind(handle(socket_), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return lastError();
    return {};
}

std::error_code ClientSocket::connect(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds wait)
{
    const sockaddr_in peer = SocketAddress(address, port);
    if (::connect(handle(socket_), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return {};
    // Winsock's sign that the connect is under way, where POSIX gives EINPROGRESS.
    if (::WSAGetLastError() != WSAEWOULDBLOCK)
        return lastError();
    WSAPOLLFD writable{handle(socket_), POLLOUT, 0};
    // A negative timeout would make WSAPoll wait without end, so -5 becomes 0; the upper bound
    // keeps a long wait within int.
    const int ready = ::WSAPoll(&writable, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, 0x7fffffff)));
    if (ready == 0)
        return std::make_error_code(std::errc::timed_out);
    if (ready < 0)
        return lastError();
    // The poll only says that the attempt ended; SO_ERROR holds how, as a Winsock code, hence the
    // category below.
    int error = 0;
    int length = sizeof error;
    ::getsockopt(handle(socket_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error == 0 ? std::error_code() : std::error_code(error, WinsockCategory());
}

void ClientSocket::setTimeouts(std::chrono::milliseconds wait)
{
    u_long off = 0;
    ::ioctlsocket(handle(socket_), FIONBIO, &off);
    // Winsock takes these limits as a DWORD of milliseconds, not a timeval: 1500 stays 1500, and 0
    // would mean no timeout.
    const DWORD limit = static_cast<DWORD>(wait.count());
    setOption(socket_, SOL_SOCKET, SO_RCVTIMEO, limit);
    setOption(socket_, SOL_SOCKET, SO_SNDTIMEO, limit);
    const BOOL on = TRUE;
    setOption(socket_, IPPROTO_TCP, TCP_NODELAY, on);
}

Transferred ClientSocket::send(std::string_view bytes)
{
    const int n = ::send(handle(socket_), bytes.data(), clampedCount(bytes.size()), 0);
    return n < 0 ? Transferred{0, lastError()} : Transferred{static_cast<std::size_t>(n), {}};
}

Transferred ClientSocket::receive(char* into, std::size_t count, bool waitAll)
{
    // A result of 0 is passed on without an error, as the peer's close; only a negative one reads
    // the error code.
    const int n = ::recv(handle(socket_), into, clampedCount(count), waitAll ? MSG_WAITALL : 0);
    return n < 0 ? Transferred{0, lastError()} : Transferred{static_cast<std::size_t>(n), {}};
}

void ClientSocket::shutdownWrite()
{
    ::shutdown(handle(socket_), SD_SEND);
}

void ClientSocket::resetAndClose()
{
    const linger abort{1, 0};
    // Must come before the socket is replaced, as the setting only takes effect when the handle
    // closes.
    setOption(socket_, SOL_SOCKET, SO_LINGER, abort);
    socket_ = Socket();
}
