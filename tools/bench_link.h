// The benchmark's transport: one loopback connection with a reply buffer, and
// the media protocol's requests over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/protocol_client.h"

// Every failure of the benchmark: one line for its standard error.
[[noreturn]] void BenchFail(const std::string& message);

// A blocking connection to 127.0.0.1 on the shared protocol client, whose
// replies land in one buffer that grows to the largest reply. Every wait is
// bounded (5 s). `source`, when given, is the local address to connect from
// (see LoopbackAddress): a server limits the connections of one address.
// Requests and replies allocate nothing once the buffer has grown.
class BenchLink {
public:
    explicit BenchLink(std::uint16_t port, const std::string& source = {});

    void send(std::string_view bytes);
    // Receives into the buffer after its first `have` bytes, at most up to
    // `want` in all: everything when `all` is set, otherwise whatever one
    // receive brings. Returns the bytes held now.
    std::size_t receive(std::size_t have, std::size_t want, bool all);
    const char* data() const { return buffer_.data(); }

    // The greeting and the server's answer to it.
    void greet();
    // Sends the greeting line only.
    void sendGreeting();
    // Takes the server's greeting, failing on anything else.
    void takeGreeting();
    // Sends one request and takes its whole reply: the number in its status.
    // `expected` bytes of data are asked for in the same receive as the status.
    std::int64_t request(std::string_view bytes, std::size_t expected);

private:
    ProtocolClient client_;
    std::vector<char> buffer_;
};
