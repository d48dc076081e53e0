// The only place that calls POSIX sockets: a listening socket and one buffered connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/native_handles.h"

struct iovec;

// Moves `next` and `count` past the first `sent` bytes of a gathered write:
// pieces sent whole are dropped, one sent in part is shortened at its front.
void SkipSentBytes(iovec*& next, int& count, std::size_t sent);

// Readies the system's sockets, once per process, before the first socket
// call of any part (WSAStartup on Windows, nothing on POSIX). Throws
// std::runtime_error when they cannot be had.
void StartSockets();

// Thrown when a connection cannot go on: the peer closed, a socket error, a
// read wait expired, or the peer sent what the protocol does not accept. The
// connection handler catches it and ends that connection only.
class ConnectionFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The failure of a read that found no line feed within its limit: the bytes
// stay unread, so a protocol that answers an overlong line can still do so.
class LineTooLong : public ConnectionFailed {
public:
    using ConnectionFailed::ConnectionFailed;
};

// An owned socket (a descriptor, or a Winsock SOCKET), closed on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    NativeSocket fd() const { return fd_; }
    bool valid() const { return fd_ != kNoSocket; }
    NativeSocket release();

private:
    NativeSocket fd_ = kNoSocket;
};

// Raises the process's soft limit of open files to its hard limit, as servers
// do, so that each connection's socket and file fit; returns the limit now in
// force (what it was when it cannot be raised). nullopt on Windows, which has
// no such limit: sockets and file handles are bounded by memory alone.
std::optional<std::uint64_t> RaiseOpenFileLimit();

// A connection just accepted, the IPv4 address it comes from (host order),
// and the waits its socket came with (see ListeningSocket::setConnectionWaits;
// negative: none).
struct AcceptedClient {
    Socket socket;
    std::uint32_t address = 0;
    std::chrono::milliseconds readWait{-1};
    std::chrono::milliseconds writeStall{-1};
};

// Every local IPv4 address, as a listening socket binds it (INADDR_ANY).
inline constexpr std::uint32_t kAnyAddress = 0;

// An IPv4 TCP listener on one local address (host order), every one by
// default. Throws std::system_error with a message such as "bind
// 0.0.0.0:1400: Address already in use".
//
// Any number of threads may wait in accept() at once: each connection goes to
// one of them (on Linux the kernel wakes one waiter per connection).
class ListeningSocket {
public:
    static constexpr int kBacklog = 50;

    explicit ListeningSocket(std::uint16_t port, std::uint32_t address = kAnyAddress);
    std::uint16_t port() const { return port_; }
    std::uint32_t address() const { return address_; }
    // Blocks until a client connects, the read wait passes with none, or
    // shutDown() is called (from any thread); the socket is invalid for the
    // last two, which isShutDown() tells apart. Out of descriptors, it waits
    // for one to come free (trying again every few milliseconds, without
    // spinning) while clients queue in the backlog.
    AcceptedClient accept();
    // The read wait and write stall (as Connection::setReadWait and
    // setWriteStall set them) every connection accepted from now on starts
    // with; negative: none. Linux copies both from the listening socket to
    // each socket it accepts, so they cost no system call per connection.
    // The read wait bounds each accept() too.
    void setConnectionWaits(std::chrono::milliseconds readWait, std::chrono::milliseconds writeStall);
    // TCP_NODELAY and keepalive (as Connection::setNoDelay and setKeepAlive
    // set them) for every connection accepted from now on: Linux copies both
    // from the listening socket to each socket it accepts, so they are set
    // once here and cost no system calls per connection.
    void setConnectionOptions();
    // Stops listening: every accept() waiting now returns at once, and every later one.
    void shutDown();
    bool isShutDown() const { return shutDown_.load(std::memory_order_acquire); }

private:
    Socket socket_;
#ifdef _WIN32
    // Winsock cannot shut a listening socket down under its waiters: a
    // datagram to a loopback socket of our own wakes their select.
    Socket wakeRead_, wakeWrite_;
#endif
    std::chrono::milliseconds readWait_{-1}; // every accepted socket's
    std::chrono::milliseconds writeStall_{-1};
    std::atomic<bool> shutDown_{false}; // set by shutDown(), before the wake-up
    std::uint16_t port_ = 0;
    std::uint32_t address_ = kAnyAddress;
};

// An IPv4 address in dotted form.
std::string DottedAddress(std::uint32_t address);

// One accepted TCP connection with its input buffer. Every read consumes bytes
// from the front of the buffer and receives from the socket only when the
// buffer holds too few. All reads and writes throw ConnectionFailed.
//
// Only the owning connection thread reads and writes; shutDown() may be called
// from any thread and makes every blocked or later read and write fail.
class Connection {
public:
    using Millis = std::chrono::milliseconds;
    static constexpr Millis kNoWait{-1};

    // `peerAddress` (host order) as the listener accepted it.
    Connection(Socket socket, std::uint32_t peerAddress);
    // With the waits the accepted socket came with.
    explicit Connection(AcceptedClient client);

    using Clock = std::chrono::steady_clock;

    // Waits for a line feed; returns the bytes before it and consumes it too.
    // More than `limit` bytes before a line feed fails (LineTooLong), and so
    // does a line not whole by `deadline` (however its bytes trickle in). A bounded read
    // leaves the read wait at what was left of it: set the next one after.
    std::string readLine(std::size_t limit, Clock::time_point deadline = Clock::time_point::max());
    // The bound for each later wait for the next arrival of bytes (kNoWait:
    // none). Setting the wait the socket has already costs nothing.
    void setReadWait(Millis wait);
    // Exactly `n` bytes.
    std::string readExact(std::size_t n);
    // Every byte buffered now, and whatever the socket holds ready (up to
    // kParameterLimit bytes in all), without waiting for more.
    std::string takeBuffered();

    // Writes everything, looping until the socket has taken it all. Several
    // pieces go in one gathered write.
    void writeAll(std::string_view bytes);
    void writeAll(std::string_view head, std::string_view middle, std::string_view tail);
    // Writes `head`, then `count` bytes of `file` from `offset`. On Linux the
    // bytes go from the page cache to the socket without a copy through this
    // process, and the file's read position is left alone; on Windows they are
    // read into a buffer and sent with the head (on Linux too for up to
    // kCopiedFileBytes). A file that ends before `count` bytes fails the
    // connection. The write stall bound runs from the last byte the socket took.
    void writeThenFile(std::string_view head, NativeFile file, std::int64_t offset, std::size_t count);
    static constexpr std::size_t kCopiedFileBytes = 16 * 1024;
    // A write that makes no progress for this long fails the connection.
    // Set it before the first write: until then writes wait with no bound
    // (or with the stall the accepted socket came with).
    void setWriteStall(Millis stall);

    void setNoDelay();
    // TCP keepalive, so that a peer that vanished without a word (no FIN, no
    // reset) fails the connection: the first probe after kKeepAliveIdle
    // without traffic, then one every kKeepAliveInterval, kKeepAliveProbes in all.
    static constexpr std::chrono::seconds kKeepAliveIdle{60};
    static constexpr std::chrono::seconds kKeepAliveInterval{10};
    static constexpr int kKeepAliveProbes = 6;
    void setKeepAlive();
    // The peer's IPv4 address in dotted form, and as a number (host order).
    const std::string& peerAddress() const { return peerAddress_; }
    std::uint32_t peerNumber() const { return peerNumber_; }
    // The client's TCP port and the one it connected to, asked of the socket
    // (0 once it is closed).
    std::uint16_t peerPort() const;
    std::uint16_t localPort() const;
    // The local address the client reached, in dotted form (empty once closed).
    std::string localAddress() const;
    void shutDown();
    // Sends the end of the stream (a FIN) while reads go on: the peer reads
    // everything written and then its end.
    void endWriting();

private:
    static constexpr std::size_t kInitialBuffer = 4096;
    static constexpr std::size_t kParameterLimit = 65536;

    void makeRoom();
    // False when the read wait passed with nothing and `waitFails` is false.
    bool receiveMore(bool waitFails = true);
    void writeGathered(std::string_view head, std::string_view middle, std::string_view tail, int flags);

    Socket socket_;
    std::vector<char> buffer_; // unread bytes are [begin_, end_)
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool socketMayHoldMore_ = false; // the last receive filled all the space it had
    std::string peerAddress_;
    std::uint32_t peerNumber_ = 0;
    Millis readWait_ = kNoWait;
    Millis writeStall_ = kNoWait; // until setWriteStall(): no bound
};
