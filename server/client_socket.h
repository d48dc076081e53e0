// The client end of a TCP connection: the few socket calls the protocol client makes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "catalogue/expected.h"
#include "server/socket.h"

// Every failure is a std::error_code that compares equal to the portable
// std::errc conditions on both platforms (errno values on POSIX, Winsock codes
// of WinsockCategory() on Windows) and whose message() reads alike on both:
// "Connection reset by peer". A call interrupted by a signal is retried inside.

// What one send or receive moved: some bytes, or the error that stopped it. A
// receive of 0 bytes without an error is the peer's orderly close.
struct Transferred {
    std::size_t bytes = 0;
    std::error_code error;
};

// True for the error of a send or receive whose bound (setTimeouts) ran out.
bool WaitExpired(const std::error_code& error);

// The IPv4 address (host order) of a dotted address or a host name. A dotted
// address is taken as it is, without asking the resolver.
Expected<std::uint32_t> ResolveIPv4(const std::string& host);

// A dotted IPv4 address as a number (host order); nullopt for anything else.
std::optional<std::uint32_t> ParseIPv4(const std::string& text);

// One outgoing IPv4 stream socket: opened non-blocking, connected within a
// bound, then blocking with every wait bounded. One thread uses it.
class ClientSocket {
public:
    // Throws std::system_error ("socket: ...") when no socket can be had.
    ClientSocket();

    // The local address to connect from (host order), before connect(). On
    // Linux the port is chosen at connect, for the pair of addresses: many
    // short connections from one source never run out of ports a bind alone
    // would hold.
    std::error_code bindSource(std::uint32_t address);
    // Connects to `address`:`port` (host order), waiting at most `wait`;
    // std::errc::timed_out when nothing answered in time.
    std::error_code connect(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds wait);
    // From here on blocking, each send and receive bounded by `wait`, and
    // without Nagle's delay.
    void setTimeouts(std::chrono::milliseconds wait);

    // Some of `bytes` (never a SIGPIPE).
    Transferred send(std::string_view bytes);
    // Up to `count` bytes; `waitAll` waits for all of them (or the close, an
    // error, the bound).
    Transferred receive(char* into, std::size_t count, bool waitAll);
    void shutdownWrite();
    // Closes with a reset instead of an orderly close (SO_LINGER 0).
    void resetAndClose();
    NativeSocket fd() const { return socket_.fd(); }

private:
    Socket socket_;
};
