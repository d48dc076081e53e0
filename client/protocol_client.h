// The one blocking client of the media protocol: the command-line tool, the
// benchmark, the tests and the fuzzer all talk to the server through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/native_handles.h"

class ClientSocket;

// Every failure of the client, with the exit status the command-line tools use
// for it. what() is one line that names the operation and the cause.
class ClientError : public std::runtime_error {
public:
    enum class Kind {
        Usage = 2,    // bad command line
        Network = 3,  // refused, reset, closed early, or no reply in time
        Protocol = 4, // a reply that is not what the protocol says
        Refused = 5,  // the server answered a "-1 ..." status
        Local = 6,    // a local file could not be written
    };

    ClientError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }
    int exitStatus() const { return static_cast<int>(kind_); }

private:
    Kind kind_;
};

// One TCP connection to a server. Requests go out in one write each (command,
// a space as separator, then the parameter); a reply starts with a 32-byte
// status field. Every wait for the server is bounded by `timeout`.
//
//   ProtocolClient c(host, 1400, 10s);
//   c.greet();
//   c.send("OPEN", path);
//   std::int64_t size = c.readStatus("OPEN");   // throws on "-1 ..."
//
// Beside those checked calls, a few unchecked ones serve tests and the fuzzer,
// which watch what the server does with any bytes: they never throw, and a
// read gives back what arrived before the server closed or the wait passed.
class ProtocolClient {
public:
    // `source`, when not empty, is the local IPv4 address to connect from
    // (bound before connecting).
    ProtocolClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                   const std::string& source = {});
    // On 127.0.0.1.
    explicit ProtocolClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // Sends the greeting line and checks the server's "HELLO XBOX!" CR LF.
    void greet(std::string_view line = "reelhouse-client");
    // Sends a command without a parameter.
    void send(std::string_view command);
    // Sends command, separator and parameter in one write.
    void send(std::string_view command, std::string_view parameter);
    // Reads a status field: the number of "N OK". A "-1 ..." status throws
    // Refused with the server's text; anything else throws Protocol.
    std::int64_t readStatus(std::string_view operation);
    // Exactly `count` bytes of payload or data.
    void readExact(char* into, std::size_t count, std::string_view operation);
    std::string readText(std::size_t count, std::string_view operation);
    // Whatever the server has sent, at least one byte and at most `count`,
    // waiting (bounded) for the first; the number of bytes.
    std::size_t receiveSome(char* into, std::size_t count, std::string_view operation);
    // Waits (bounded) until the server closes; true when it did (an end of
    // stream or a reset, with no further bytes).
    bool waitForClose();

    // Unchecked: `bytes` as they are; false when the socket refused them.
    bool sendRaw(std::string_view bytes);
    // Unchecked: the greeting line, then true when the server answered it.
    bool tryGreet(std::string_view line);
    // Unchecked: sends `bytes` and returns the status field with its padding
    // cut off (shorter when the server closed or did not answer in time).
    std::string request(std::string_view bytes);
    // Unchecked: exactly `count` bytes, or fewer when the server closed or did
    // not send in time.
    std::string receive(std::size_t count);
    // Unchecked: every byte until the server closes (or does not send in time).
    std::string receiveAll();
    // Closes the sending side only.
    void shutdownWrite();
    // Closes with a reset instead of an orderly close.
    void reset();

    const std::string& peer() const { return peer_; }
    // The socket itself, for a fuzzer that drives it byte by byte.
    NativeSocket fd() const;

private:
    [[noreturn]] void failRead(std::string_view operation, std::size_t got, std::size_t wanted,
                               const std::error_code& error) const;
    void writeAll(std::string_view bytes, std::string_view operation);

    std::unique_ptr<ClientSocket> socket_;
    std::string peer_; // "host:port" for messages
    std::chrono::milliseconds timeout_;
};

// The n-th address of the loopback network 127.0.0.0/8, counting from
// 127.0.0.1 (n = 0) and skipping the network and broadcast addresses of each
// /24: a server that limits connections per address sees each as another
// client, so tests and the benchmark spread many connections over them.
std::string LoopbackAddress(int n);

// The file paths of a "*CAT" payload, in order. Paths are bytes and are not
// unescaped; a payload that is not a share list throws Protocol.
std::vector<std::string> ParseCatalogue(std::string_view payload);

// Parses a status text (padding already trimmed or not): the number of "N OK",
// or throws as readStatus() does.
std::int64_t ParseStatus(std::string_view field, std::string_view operation);

// A status field without its padding.
std::string TrimStatus(std::string_view field);
