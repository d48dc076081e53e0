// POSIX sockets behind the listening socket and the buffered connection.
#include "server/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace {

std::string errorText(const char* operation)
{
    return std::string(operation) + ": " + std::strerror(errno);
}

[[noreturn]] void fail(const char* operation)
{
    throw ConnectionFailed(errorText(operation));
}

// Calls `call` again for as long as a signal interrupts it.
template <typename Call>
auto retryInterrupted(Call call)
{
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// A wait as a socket timeout: none for kNoWait, otherwise at least 1 ms (0
// would mean none).
timeval toTimeval(Connection::Millis wait)
{
    const long ms = wait == Connection::kNoWait ? 0 : std::max<long>(1, static_cast<long>(wait.count()));
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// setsockopt of one value; false (errno set) when the socket refuses it.
template <typename Value>
bool setOption(int fd, int level, int name, const Value& value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

constexpr int kOn = 1;

// sendfile has no MSG_NOSIGNAL: writing to a peer that has gone raises SIGPIPE,
// which would end the whole process. The calling thread keeps it blocked, and a
// pending one is discarded once the write has failed with EPIPE.
void blockBrokenPipe()
{
    thread_local bool blocked = false;
    if (blocked)
        return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    blocked = true;
}

void discardBrokenPipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
}

} // namespace

void SkipSentBytes(iovec*& next, int& count, std::size_t sent)
{
    while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
    }
    if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
    }
}

void StartSockets() {}

// --- Socket -----------------------------------------------------------------

Socket::~Socket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Socket::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// --- ListeningSocket ----------------------------------------------------------

ListeningSocket::ListeningSocket(std::uint16_t port, std::uint32_t bindAddress) : address_(bindAddress)
{
    const std::string where = DottedAddress(bindAddress) + ":" + std::to_string(port);
    auto systemError = [&](const char* operation) {
        int code = errno;
        return std::system_error(code, std::generic_category(),
                                 std::string(operation) + " " + where);
    };

    // Blocking: every idle connection thread waits in accept4 itself, and
    // the kernel wakes one of them for each connection.
    socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid())
        throw systemError("socket");
    // Lets a restart bind over connections of the previous run left in
    // TIME_WAIT; on Linux it never lets two live listeners share the port.
    if (!setOption(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, kOn))
        throw systemError("setsockopt SO_REUSEADDR");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(bindAddress);
    address.sin_port = htons(port);
    if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw systemError("bind");
    if (::listen(socket_.fd(), kBacklog) != 0)
        throw systemError("listen");

    socklen_t length = sizeof address;
    ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

AcceptedClient ListeningSocket::accept()
{
    for (;;) {
        if (shutDown_.load(std::memory_order_acquire))
            return {};
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0)
            return {Socket(fd), peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0, readWait_, writeStall_};
        switch (errno) {
        case EAGAIN: // the read wait passed (SO_RCVTIMEO)
        case EINVAL: // shut down
            return {};
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: the client stays queued until
            // some come free. accept4 fails at once while they are out,
            // queued client or not, so the wait is a sleep.
            ::usleep(10 * 1000);
            break;
        default:
            break; // a client that went away before it was taken ends only that attempt
        }
    }
}

void ListeningSocket::setConnectionWaits(std::chrono::milliseconds readWait, std::chrono::milliseconds writeStall)
{
    if (!setOption(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, toTimeval(readWait))
        || !setOption(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, toTimeval(writeStall)))
        throw std::system_error(errno, std::generic_category(), "setsockopt on the listening socket");
    readWait_ = readWait < std::chrono::milliseconds::zero() ? Connection::kNoWait : readWait;
    writeStall_ = writeStall < std::chrono::milliseconds::zero() ? Connection::kNoWait : writeStall;
}

void ListeningSocket::shutDown()
{
    shutDown_.store(true, std::memory_order_release);
    // Shutting a listening socket down closes it to new clients and wakes
    // every thread blocked in accept4, which then fails with EINVAL.
    ::shutdown(socket_.fd(), SHUT_RD);
}

std::optional<std::uint64_t> RaiseOpenFileLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    return static_cast<std::uint64_t>(files.rlim_cur);
}

// --- Connection -------------------------------------------------------------

Connection::Connection(Socket socket, std::uint32_t peerAddress)
    : socket_(std::move(socket)), buffer_(kInitialBuffer), peerAddress_(DottedAddress(peerAddress)),
      peerNumber_(peerAddress)
{
}

namespace {
std::uint16_t portOf(NativeSocket fd, int (*ask)(int, sockaddr*, socklen_t*))
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (ask(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}
} // namespace

std::uint16_t Connection::peerPort() const
{
    return portOf(socket_.fd(), ::getpeername);
}

std::uint16_t Connection::localPort() const
{
    return portOf(socket_.fd(), ::getsockname);
}

std::string Connection::localAddress() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sin_family != AF_INET)
        return {};
    return DottedAddress(ntohl(address.sin_addr.s_addr));
}

void Connection::setReadWait(Millis wait)
{
    if (wait == readWait_)
        return; // already the socket's: spare the system call
    readWait_ = wait;
    // The kernel bounds each blocking receive itself: no poll before every read.
    if (!setOption(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, toTimeval(wait)))
        fail("setsockopt SO_RCVTIMEO");
}

// Receives whatever the socket has ready, waiting at most the read wait (if
// one is set) for the next arrival, and appends it to the buffer.
bool Connection::receiveMore(bool waitFails)
{
    makeRoom();
    const std::size_t space = buffer_.size() - end_;
    const ssize_t n = retryInterrupted([&] { return ::recv(socket_.fd(), buffer_.data() + end_, space, 0); });
    if (n == 0)
        throw ConnectionFailed("read: connection closed by peer");
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFails)
            return false;
        throw ConnectionFailed("read: no data within " + std::to_string(readWait_.count()) + " ms");
    }
    if (n < 0)
        fail("read");
    end_ += static_cast<std::size_t>(n);
    // A receive that did not fill the space took everything the socket held.
    socketMayHoldMore_ = static_cast<std::size_t>(n) == space;
    return true;
}

std::string Connection::takeBuffered()
{
    // Take in what the socket holds ready as well, without waiting, so that a
    // parameter sent in one write arrives whole however the kernel split it.
    while (socketMayHoldMore_ && end_ - begin_ < kParameterLimit) {
        makeRoom();
        const ssize_t n = ::recv(socket_.fd(), buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        if (n <= 0)
            break; // nothing ready now; a closed or broken socket shows at the next read
        end_ += static_cast<std::size_t>(n);
        socketMayHoldMore_ = end_ == buffer_.size();
    }
    std::string bytes(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    return bytes;
}

void Connection::writeGathered(std::string_view head, std::string_view middle, std::string_view tail, int flags)
{
    iovec pieces[3] = {
        {const_cast<char*>(head.data()), head.size()},
        {const_cast<char*>(middle.data()), middle.size()},
        {const_cast<char*>(tail.data()), tail.size()},
    };
    iovec* next = pieces;
    int count = 3;
    while (count > 0) {
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = retryInterrupted([&] { return ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT | flags); });
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail("write");
            pollfd fd{socket_.fd(), POLLOUT, 0};
            const int ready = retryInterrupted([&] { return ::poll(&fd, 1, static_cast<int>(writeStall_.count())); });
            if (ready == 0)
                throw ConnectionFailed("write: peer took nothing for " + std::to_string(writeStall_.count()) + " ms");
            if (ready < 0)
                fail("poll");
            continue;
        }
        SkipSentBytes(next, count, static_cast<std::size_t>(n));
    }
}

namespace {

// O_NONBLOCK on a socket for as long as it lives, then as it was.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL))
    {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
            ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking()
    {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0)
            ::fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_;
    int flags_;
};

} // namespace

void Connection::writeThenFile(std::string_view head, int fd, std::int64_t offset, std::size_t count)
{
    auto at = static_cast<off_t>(offset);
    if (count <= kCopiedFileBytes) {
        // A short read costs less copied and sent with the head in one write
        // than as a head and a sendfile.
        const std::unique_ptr<char[]> bytes(new char[count]);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = retryInterrupted([&] { return ::pread(fd, bytes.get() + got, count - got, at); });
            if (n < 0)
                fail("read of the file");
            if (n == 0)
                throw ConnectionFailed("sendfile: the file ended " + std::to_string(count - got) + " bytes early");
            got += static_cast<std::size_t>(n);
            at += n;
        }
        writeGathered(head, std::string_view(bytes.get(), count), {}, 0);
        return;
    }
    // MSG_MORE lets the head leave in the same segment as the first file bytes.
    writeGathered(head, {}, {}, MSG_MORE);
    blockBrokenPipe();
    // The stall bound runs from the last byte the socket took, across every
    // sendfile call: each call takes only what the socket has room for, and
    // the wait for room is ours. A blocking sendfile would restart the send
    // timeout for each piece it moves, and stall for several times the bound.
    const NonBlocking nonBlocking(socket_.fd());
    auto lastProgress = std::chrono::steady_clock::now();
    while (count > 0) {
        const ssize_t n = retryInterrupted([&] { return ::sendfile(socket_.fd(), fd, &at, count); });
        if (n > 0) {
            count -= static_cast<std::size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n == 0)
            throw ConnectionFailed("sendfile: the file ended " + std::to_string(count) + " bytes early");
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int wait = -1;
            if (writeStall_ != kNoWait) {
                const auto left = lastProgress + writeStall_ - std::chrono::steady_clock::now();
                wait = static_cast<int>(std::max<Millis::rep>(0, std::chrono::ceil<Millis>(left).count()));
            }
            pollfd ready{socket_.fd(), POLLOUT, 0};
            const int polled = retryInterrupted([&] { return ::poll(&ready, 1, wait); });
            if (polled == 0)
                throw ConnectionFailed("write: peer took nothing for " + std::to_string(writeStall_.count()) + " ms");
            if (polled < 0)
                fail("poll");
            continue;
        }
        if (errno == EPIPE) {
            discardBrokenPipe();
            errno = EPIPE; // for the message: the discard leaves its own errno
        }
        fail("sendfile");
    }
}

void Connection::setWriteStall(Millis stall)
{
    if (stall == writeStall_)
        return;
    writeStall_ = stall;
    if (!setOption(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, toTimeval(stall)))
        fail("setsockopt SO_SNDTIMEO");
}

namespace {
bool setKeepAliveOn(int fd)
{
    const int on = 1;
    const int idle = static_cast<int>(Connection::kKeepAliveIdle.count());
    const int interval = static_cast<int>(Connection::kKeepAliveInterval.count());
    const int probes = Connection::kKeepAliveProbes;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}
} // namespace

void ListeningSocket::setConnectionOptions()
{
    if (!setOption(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, kOn) || !setKeepAliveOn(socket_.fd()))
        throw std::system_error(errno, std::generic_category(), "setsockopt on the listening socket");
}

void Connection::setNoDelay()
{
    if (!setOption(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, kOn))
        fail("setsockopt TCP_NODELAY");
}

void Connection::setKeepAlive()
{
    if (!setKeepAliveOn(socket_.fd()))
        fail("setsockopt SO_KEEPALIVE");
}

void Connection::shutDown()
{
    ::shutdown(socket_.fd(), SHUT_RDWR);
}

void Connection::endWriting()
{
    ::shutdown(socket_.fd(), SHUT_WR);
}
