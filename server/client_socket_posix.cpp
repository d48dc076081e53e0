// POSIX sockets behind the client end of a connection.
#include "server/client_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "server/socket_system.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24 // Linux 4.2 on; <netinet/in.h> may lack it
#endif

namespace {

// Reads errno, so call it right after the failed call, before anything else can overwrite it.
std::error_code lastError()
{
    return {errno, std::generic_category()};
}

// Runs the call again while a signal interrupts it. A result of 0 counts as success, which is how
// a receive reports the peer's close.
template <typename Call>
Transferred transfer(Call call)
{
    for (;;) {
        const ssize_t n = call();
        if (n >= 0)
            return {static_cast<std::size_t>(n), {}};
        if (errno != EINTR)
            return {0, lastError()};
    }
}

} // namespace

std::string ResolverErrorText(int code)
{
    return ::gai_strerror(code);
}

bool WaitExpired(const std::error_code& error)
{
    // SO_RCVTIMEO and SO_SNDTIMEO end a blocking call with EAGAIN.
    return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block;
}

// Non-blocking from the start, so that connect() can bound its own wait with poll; setTimeouts()
// clears the flag later.
ClientSocket::ClientSocket() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
{
    if (!socket_.valid())
        throw std::system_error(lastError(), "socket");
}

std::error_code ClientSocket::bindSource(std::uint32_t address)
{
    // The result goes unchecked: where the option is refused, bind still works but takes its port
    // at once.
    const int on = 1;
    ::setsockopt(socket_.fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    const sockaddr_in local = SocketAddress(address, 0);
    if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return lastError();
    return {};
}

std::error_code ClientSocket::connect(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds wait)
{
    const sockaddr_in peer = SocketAddress(address, port);
    if (::connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return {};
    // EINPROGRESS means the handshake goes on in the background; any other error is final.
    if (errno != EINPROGRESS)
        return lastError();
    // A fixed end time keeps interruptions from stretching the wait: with 1000 ms, a signal after
    // 400 ms leaves 600 ms for the next poll.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Rounded up, so a remainder of 0.3 ms polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd writable{socket_.fd(), POLLOUT, 0};
        // With no time left the poll is skipped and 0 stands in for its timeout result.
        const int ready = left.count() > 0 ? ::poll(&writable, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0)
            return std::make_error_code(std::errc::timed_out);
        if (ready > 0)
            break;
        if (errno != EINTR)
            return lastError();
    }
    // A socket turns writable on a failed connect too; SO_ERROR tells the two apart, 0 meaning
    // connected.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

void ClientSocket::setTimeouts(std::chrono::milliseconds wait)
{
    const int fd = socket_.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const long long ms = wait.count();
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A limit of zero
    // would mean no timeout at all.
    const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Transferred ClientSocket::send(std::string_view bytes)
{
    return transfer([&] { return ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
}

Transferred ClientSocket::receive(char* into, std::size_t count, bool waitAll)
{
    return transfer([&] { return ::recv(socket_.fd(), into, count, waitAll ? MSG_WAITALL : 0); });
}

void ClientSocket::shutdownWrite()
{
    ::shutdown(socket_.fd(), SHUT_WR);
}

void ClientSocket::resetAndClose()
{
    // Has to be set before the assignment below gives up the socket, since it changes what closing
    // does: unsent data is dropped.
    const linger abort{1, 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket_ = Socket();
}
