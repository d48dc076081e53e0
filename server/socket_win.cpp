// Winsock behind the listening socket and the buffered connection (the Windows build).
#include "server/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "catalogue/windows_text.h"
#include "server/winsock_error.h"

namespace {

[[noreturn]] void fail(const char* operation, int code = ::WSAGetLastError())
{
    throw ConnectionFailed(std::string(operation) + ": " + WinsockText(code));
}

SOCKET handle(const Socket& socket)
{
    return static_cast<SOCKET>(socket.fd());
}

// A wait as a socket timeout in milliseconds: 0 (none) for kNoWait, otherwise at least 1.
DWORD toTimeout(Connection::Millis wait)
{
    if (wait == Connection::kNoWait)
        return 0;
    return static_cast<DWORD>(std::clamp<long long>(wait.count(), 1, 0x7fffffff));
}

template <typename Value>
bool setOption(const Socket& socket, int level, int name, const Value& value)
{
    return ::setsockopt(handle(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

constexpr BOOL kOn = TRUE;

// A socket that no child process inherits.
SOCKET newSocket(int type, int protocol)
{
    return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// The probe count's option, which older SDK headers lack (Windows 10 1703 on).
constexpr int kTcpKeepCount = 16; // TCP_KEEPCNT

// TCP_NODELAY and the keepalive of Connection::setKeepAlive() on one socket;
// false when the socket refuses either. The times go in one call that every
// Windows takes; the probe count (10 unless set) is set where the system
// allows it, so that a vanished peer fails the connection as soon as on Linux.
bool setConnectionOptionsOn(SOCKET s)
{
    const BOOL on = TRUE;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return false;
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(Connection::kKeepAliveIdle).count());
    settings.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(Connection::kKeepAliveInterval).count());
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr) != 0)
        return false;
    const DWORD probes = Connection::kKeepAliveProbes;
    ::setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
    return true;
}

// The bytes of a file that READ hands out, per connection thread: one read
// of the file and one gathered send with the reply's head.
constexpr std::size_t kFileChunk = 1 << 20;

} // namespace

void StartSockets()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("WSAStartup: Winsock 2.2 is not available");
}

// --- Socket -----------------------------------------------------------------

Socket::~Socket()
{
    if (valid())
        ::closesocket(handle(*this));
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        if (valid())
            ::closesocket(handle(*this));
        fd_ = other.release();
    }
    return *this;
}

NativeSocket Socket::release()
{
    const NativeSocket fd = fd_;
    fd_ = kNoSocket;
    return fd;
}

// --- ListeningSocket ----------------------------------------------------------

ListeningSocket::ListeningSocket(std::uint16_t port, std::uint32_t bindAddress) : address_(bindAddress)
{
    StartSockets();
    const std::string where = DottedAddress(bindAddress) + ":" + std::to_string(port);
    auto systemError = [&](const char* operation) {
        return std::system_error(::WSAGetLastError(), WinsockCategory(), std::string(operation) + " " + where);
    };

    socket_ = Socket(newSocket(SOCK_STREAM, IPPROTO_TCP));
    if (!socket_.valid())
        throw systemError("socket");
    // No SO_REUSEADDR: on Windows it would let a second listener take over
    // the port. Exclusive use is what Linux gives without it.
    if (!setOption(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, kOn))
        throw systemError("setsockopt SO_EXCLUSIVEADDRUSE");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(bindAddress);
    address.sin_port = htons(port);
    if (::bind(handle(socket_), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A port another program holds for its exclusive use refuses with
        // WSAEACCES rather than WSAEADDRINUSE; to the operator both mean the
        // port is taken.
        if (::WSAGetLastError() == WSAEACCES)
            ::WSASetLastError(WSAEADDRINUSE);
        throw systemError("bind");
    }
    if (::listen(handle(socket_), kBacklog) != 0)
        throw systemError("listen");
    // Several threads wait for clients at once (see accept()).
    u_long nonBlocking = 1;
    if (::ioctlsocket(handle(socket_), FIONBIO, &nonBlocking) != 0)
        throw systemError("ioctlsocket FIONBIO");
    int length = sizeof address;
    ::getsockname(handle(socket_), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    // Winsock has no pipe to select on: shutDown() wakes accept() with a
    // datagram to a loopback socket of our own.
    wakeRead_ = Socket(newSocket(SOCK_DGRAM, IPPROTO_UDP));
    wakeWrite_ = Socket(newSocket(SOCK_DGRAM, IPPROTO_UDP));
    if (!wakeRead_.valid() || !wakeWrite_.valid())
        throw systemError("socket (wake-up)");
    sockaddr_in wake{};
    wake.sin_family = AF_INET;
    wake.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int wakeLength = sizeof wake;
    if (::bind(handle(wakeRead_), reinterpret_cast<sockaddr*>(&wake), sizeof wake) != 0
        || ::getsockname(handle(wakeRead_), reinterpret_cast<sockaddr*>(&wake), &wakeLength) != 0
        || ::connect(handle(wakeWrite_), reinterpret_cast<sockaddr*>(&wake), sizeof wake) != 0)
        throw systemError("bind 127.0.0.1 (wake-up)");
}

AcceptedClient ListeningSocket::accept()
{
    const auto deadline = readWait_.count() < 0 ? std::chrono::steady_clock::time_point::max()
                                                : std::chrono::steady_clock::now() + readWait_;
    for (;;) {
        if (shutDown_ || std::chrono::steady_clock::now() >= deadline)
            return {};
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(handle(socket_), &ready);
        FD_SET(handle(wakeRead_), &ready);
        // The wait is bounded all the same and the flag looked at after each
        // bound: under wine the wake-up datagram does not always arrive.
        timeval bound{0, 200 * 1000};
        if (::select(0, &ready, nullptr, nullptr, &bound) == SOCKET_ERROR || shutDown_)
            return {};
        if (FD_ISSET(handle(wakeRead_), &ready))
            return {};
        if (!FD_ISSET(handle(socket_), &ready))
            continue;
        // Every waiting thread sees the client; the listening socket does not
        // block, so those that find it taken wait again.
        sockaddr_in peer{};
        int length = sizeof peer;
        const SOCKET client = ::accept(handle(socket_), reinterpret_cast<sockaddr*>(&peer), &length);
        if (client != INVALID_SOCKET) {
            // An accepted socket inherits the listening socket's mode: it is
            // made blocking, as the connection's reads and writes expect.
            // Each gets the options itself: which ones Windows copies from
            // the listening socket is not documented.
            u_long blocking = 0;
            ::ioctlsocket(client, FIONBIO, &blocking);
            setConnectionOptionsOn(client);
            const DWORD readWait = toTimeout(readWait_), writeStall = toTimeout(writeStall_);
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&readWait), sizeof readWait);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&writeStall), sizeof writeStall);
            return {Socket(static_cast<NativeSocket>(client)), peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0,
                    readWait_, writeStall_};
        }
        // Taken by another thread, a client that went away before we took it,
        // or a passing shortage of buffers: that one attempt ends.
        const int code = ::WSAGetLastError();
        if (code == WSAEMFILE || code == WSAENOBUFS)
            ::Sleep(10);
    }
}

void ListeningSocket::setConnectionWaits(std::chrono::milliseconds readWait, std::chrono::milliseconds writeStall)
{
    // Set on each accepted socket (see accept()): Winsock's copying of them is not documented.
    readWait_ = readWait < std::chrono::milliseconds::zero() ? Connection::kNoWait : readWait;
    writeStall_ = writeStall < std::chrono::milliseconds::zero() ? Connection::kNoWait : writeStall;
}

void ListeningSocket::setConnectionOptions()
{
    if (!setConnectionOptionsOn(handle(socket_)))
        throw std::system_error(::WSAGetLastError(), WinsockCategory(), "setsockopt on the listening socket");
}

void ListeningSocket::shutDown()
{
    shutDown_ = true;
    const char byte = 1;
    ::send(handle(wakeWrite_), &byte, 1, 0);
}

// --- Connection -------------------------------------------------------------

Connection::Connection(Socket socket, std::uint32_t peerAddress)
    : socket_(std::move(socket)), buffer_(kInitialBuffer), peerAddress_(DottedAddress(peerAddress)),
      peerNumber_(peerAddress)
{
    StartSockets();
}

namespace {
std::uint16_t portOf(SOCKET socket, int (WSAAPI* ask)(SOCKET, sockaddr*, int*))
{
    sockaddr_in address{};
    int length = sizeof address;
    if (ask(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}
} // namespace

std::uint16_t Connection::peerPort() const
{
    return portOf(handle(socket_), ::getpeername);
}

std::uint16_t Connection::localPort() const
{
    return portOf(handle(socket_), ::getsockname);
}

std::string Connection::localAddress() const
{
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(handle(socket_), reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sin_family != AF_INET)
        return {};
    return DottedAddress(ntohl(address.sin_addr.s_addr));
}

void Connection::setReadWait(Millis wait)
{
    if (wait == readWait_)
        return; // already the socket's: spare the system call
    readWait_ = wait;
    // Winsock bounds each blocking receive itself, in milliseconds.
    if (!setOption(socket_, SOL_SOCKET, SO_RCVTIMEO, toTimeout(wait)))
        fail("setsockopt SO_RCVTIMEO");
}

bool Connection::receiveMore(bool waitFails)
{
    makeRoom();
    const std::size_t space = std::min<std::size_t>(buffer_.size() - end_, 0x7fffffff);
    const int n = ::recv(handle(socket_), buffer_.data() + end_, static_cast<int>(space), 0);
    if (n == 0)
        throw ConnectionFailed("read: connection closed by peer");
    if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAETIMEDOUT) {
            if (!waitFails)
                return false;
            throw ConnectionFailed("read: no data within " + std::to_string(readWait_.count()) + " ms");
        }
        fail("read", code);
    }
    end_ += static_cast<std::size_t>(n);
    socketMayHoldMore_ = static_cast<std::size_t>(n) == space;
    return true;
}

std::string Connection::takeBuffered()
{
    // What the socket holds ready is what FIONREAD counts: receiving that
    // much never waits.
    while (socketMayHoldMore_ && end_ - begin_ < kParameterLimit) {
        makeRoom();
        u_long ready = 0;
        if (::ioctlsocket(handle(socket_), FIONREAD, &ready) != 0 || ready == 0)
            break;
        const std::size_t space = buffer_.size() - end_;
        const int want = static_cast<int>(std::min<std::size_t>({space, ready, 0x7fffffff}));
        const int n = ::recv(handle(socket_), buffer_.data() + end_, want, 0);
        if (n <= 0)
            break; // a closed or broken socket shows at the next read
        end_ += static_cast<std::size_t>(n);
        socketMayHoldMore_ = end_ == buffer_.size();
    }
    std::string bytes(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    return bytes;
}

void Connection::writeGathered(std::string_view head, std::string_view middle, std::string_view tail, int)
{
    WSABUF pieces[3];
    DWORD count = 0;
    for (std::string_view piece : {head, middle, tail}) {
        if (!piece.empty())
            pieces[count++] = WSABUF{static_cast<ULONG>(piece.size()), const_cast<char*>(piece.data())};
    }
    WSABUF* next = pieces;
    while (count > 0) {
        // Blocking, bounded by the send timeout that setWriteStall() sets.
        DWORD sent = 0;
        if (::WSASend(handle(socket_), next, count, &sent, 0, nullptr, nullptr) != 0) {
            const int code = ::WSAGetLastError();
            if (code == WSAETIMEDOUT)
                throw ConnectionFailed("write: peer took nothing for " + std::to_string(writeStall_.count()) + " ms");
            fail("write", code);
        }
        while (count > 0 && sent >= next->len) {
            sent -= next->len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->buf += sent;
            next->len -= sent;
        }
    }
}

void Connection::writeThenFile(std::string_view head, NativeFile file, std::int64_t offset, std::size_t count)
{
    // Read into a buffer and sent with the head in one gathered write, rather
    // than TransmitFile: on the desktop editions of Windows at most two
    // TransmitFile calls run at once in the whole system and the rest queue,
    // so one client that stops reading would hold up every other transfer.
    thread_local std::vector<char> chunk;
    chunk.resize(std::min(count, kFileChunk));
    std::string_view first = head;
    auto at = static_cast<std::uint64_t>(offset);
    while (count > 0 || !first.empty()) {
        const std::size_t want = std::min(count, chunk.size());
        std::size_t got = 0;
        while (got < want) {
            // A read at an offset of its own, as pread does.
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(at);
            where.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD n = 0;
            if (!::ReadFile(static_cast<HANDLE>(file), chunk.data() + got, static_cast<DWORD>(want - got), &n, &where)) {
                const DWORD code = ::GetLastError();
                if (code == ERROR_HANDLE_EOF)
                    break;
                writeGathered(first, {chunk.data(), got}, {}, 0);
                throw ConnectionFailed("read file: " + windowsErrorText(code));
            }
            if (n == 0)
                break;
            got += n;
            at += n;
        }
        writeGathered(first, {chunk.data(), got}, {}, 0);
        first = {};
        count -= got;
        if (got < want)
            throw ConnectionFailed("sendfile: the file ended " + std::to_string(count) + " bytes early");
    }
}

void Connection::setWriteStall(Millis stall)
{
    if (stall == writeStall_)
        return;
    writeStall_ = stall;
    if (!setOption(socket_, SOL_SOCKET, SO_SNDTIMEO, toTimeout(stall)))
        fail("setsockopt SO_SNDTIMEO");
}

void Connection::setNoDelay()
{
    if (!setOption(socket_, IPPROTO_TCP, TCP_NODELAY, kOn))
        fail("setsockopt TCP_NODELAY");
}

void Connection::shutDown()
{
    // A receive or send blocked in another thread ends with the cancelled I/O.
    ::shutdown(handle(socket_), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(handle(socket_)), nullptr);
}

void Connection::endWriting()
{
    ::shutdown(handle(socket_), SD_SEND);
}

void Connection::setKeepAlive()
{
    if (!setConnectionOptionsOn(handle(socket_)))
        fail("setsockopt SO_KEEPALIVE");
}

std::optional<std::uint64_t> RaiseOpenFileLimit()
{
    // No per-process limit of sockets and file handles to raise: the server
    // uses no C runtime descriptors for them, and the handle table's own
    // ceiling lies far beyond what memory allows.
    return std::nullopt;
}

