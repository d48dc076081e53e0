// The few socket calls of the protocol client, on POSIX sockets or on Winsock.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

// Every call reports its failure in errno, with the POSIX codes the client
// tests for (EINTR, EAGAIN, EINPROGRESS, ECONNRESET), on both platforms: on
// Windows the Winsock code is translated. The descriptor is an int: Winsock
// handles fit in 32 bits.
namespace client_net {

#ifdef _WIN32
inline int fromWinsock(int code)
{
    switch (code) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAETIMEDOUT: return EAGAIN; // a receive or send timeout, as SO_RCVTIMEO gives on Linux
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAEINTR: return EINTR;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    default: return EIO;
    }
}
inline int failed()
{
    errno = fromWinsock(::WSAGetLastError());
    return -1;
}
#endif

// Words for the errno values above, the same on both platforms.
inline std::string errorText(int error)
{
#ifdef _WIN32
    switch (error) {
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case EINPROGRESS: return "Operation now in progress";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNREFUSED: return "Connection refused";
    case ECONNABORTED: return "Software caused connection abort";
    case ENOTCONN: return "Transport endpoint is not connected";
    case EHOSTUNREACH: return "No route to host";
    case ENETUNREACH: return "Network is unreachable";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    default: break;
    }
#endif
    return std::strerror(error);
}

// Why getaddrinfo failed.
inline std::string resolveErrorText(int error)
{
#ifdef _WIN32
    return ::gai_strerrorA(error);
#else
    return ::gai_strerror(error);
#endif
}

inline void start()
{
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
}

// A non-blocking IPv4 stream socket, or -1.
inline int openStream()
{
#ifdef _WIN32
    // Overlapped, or Winsock ignores the receive and send timeouts of makeBlocking().
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return failed();
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return static_cast<int>(s);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
}

// Binds the local end to `local`'s address. On Linux the port is chosen at
// connect, for the pair of addresses: many short connections from one source
// then never run out of ports that a bind alone would hold.
inline int bindSource(int fd, const sockaddr_in& local)
{
#ifdef _WIN32
    if (::bind(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return failed();
    return 0;
#else
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
#endif
}

// 0, or -1 with errno EINPROGRESS while the connection is on its way.
inline int connectTo(int fd, const sockaddr_in& address)
{
#ifdef _WIN32
    if (::connect(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    failed();
    if (errno == EWOULDBLOCK)
        errno = EINPROGRESS;
    return -1;
#else
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
#endif
}

// >0 writable, 0 when `ms` passed first, -1 on failure.
inline int waitWritable(int fd, int ms)
{
#ifdef _WIN32
    WSAPOLLFD wait{static_cast<SOCKET>(fd), POLLOUT, 0};
    const int ready = ::WSAPoll(&wait, 1, ms);
    return ready < 0 ? failed() : ready;
#else
    pollfd wait{fd, POLLOUT, 0};
    return ::poll(&wait, 1, ms);
#endif
}

// The error a pending connect ended with (0: connected), as errno values.
inline int pendingError(int fd)
{
    int error = 0;
#ifdef _WIN32
    int length = sizeof error;
    ::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    return error == 0 ? 0 : fromWinsock(error);
#else
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
#endif
}

// Blocking from here on, each receive and send bounded by `ms`, without Nagle.
inline void makeBlocking(int fd, long long ms)
{
#ifdef _WIN32
    u_long off = 0;
    ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &off);
    const DWORD limit = static_cast<DWORD>(ms);
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    const BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
#else
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
}

// As send(2) and recv(2), without SIGPIPE; `waitAll` waits for all `count` bytes.
inline long long sendSome(int fd, const char* bytes, std::size_t count)
{
#ifdef _WIN32
    const int n = ::send(static_cast<SOCKET>(fd), bytes, static_cast<int>(count > 0x7fffffff ? 0x7fffffff : count), 0);
    return n < 0 ? failed() : n;
#else
    return ::send(fd, bytes, count, MSG_NOSIGNAL);
#endif
}

inline long long receiveSome(int fd, char* into, std::size_t count, bool waitAll)
{
#ifdef _WIN32
    const int n = ::recv(static_cast<SOCKET>(fd), into, static_cast<int>(count > 0x7fffffff ? 0x7fffffff : count),
                         waitAll ? MSG_WAITALL : 0);
    return n < 0 ? failed() : n;
#else
    return ::recv(fd, into, count, waitAll ? MSG_WAITALL : 0);
#endif
}

inline void shutdownWrite(int fd)
{
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
    ::shutdown(fd, SHUT_WR);
#endif
}

// Closes with a reset instead of an orderly close (SO_LINGER 0).
inline void resetAndClose(int fd)
{
    const linger abort{1, 0};
#ifdef _WIN32
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
#endif
}

inline void close(int fd)
{
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

} // namespace client_net
