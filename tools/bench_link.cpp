// The benchmark's transport and its media protocol requests.
#include "tools/bench_link.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "protocol/framing_constants.h"

// Carries requests and replies over one connection, with failures thrown as exceptions whose text
// main prints. Replies are gathered at the front of a single buffer, overwriting the one before,
// so a caller must use data() before its next receive. A media server connection is greeted first;
// request() then sends a line, checks the status and takes the data that follows.
void BenchFail(const std::string& message)
{
    throw std::runtime_error(message);
}

BenchLink::BenchLink(std::uint16_t port, const std::string& source)
    : client_("127.0.0.1", port, std::chrono::seconds(5), source)
{
}

void BenchLink::send(std::string_view bytes)
{
    if (!client_.sendRaw(bytes))
        BenchFail(std::string("send: ") + std::strerror(errno));
}

std::size_t BenchLink::receive(std::size_t have, std::size_t want, bool all)
{
    // Grows only, and may move the buffer: pointers from data() do not outlast this.
    if (buffer_.size() < want)
        buffer_.resize(want);
    if (have >= want)
        return have;
    if (all) {
        client_.readExact(buffer_.data() + have, want - have, "receive");
        return want;
    }
    return have + client_.receiveSome(buffer_.data() + have, want - have, "receive");
}

void BenchLink::sendGreeting()
{
    send("bench\r\n");
}

void BenchLink::takeGreeting()
{
    const std::size_t size = framing::kServerGreetingLine.size();
    receive(0, size, true);
    if (std::string_view(data(), size) != framing::kServerGreetingLine)
        BenchFail("greeting: unexpected answer");
}

void BenchLink::greet()
{
    sendGreeting();
    takeGreeting();
}

std::int64_t BenchLink::request(std::string_view bytes, std::size_t expected)
{
    constexpr std::size_t width = framing::kStatusWidth;
    send(bytes);
    std::size_t have = 0;
    // One receive may bring less than the status field.
    while (have < width)
        have = receive(have, width + expected, false);
    const char* const status = data();
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(status, status + width, number);
    // In a field beginning "4096 OK", end points at the space after the digits, so the rest must
    // start with " OK".
    if (error != std::errc() || std::string_view(end, static_cast<std::size_t>(status + width - end)).substr(0, 3) != " OK")
        BenchFail("reply: status \"" + std::string(status, width) + "\"");
    // Only for these is the number a count of bytes to follow; OPEN's is the file's size.
    const bool takesData = bytes.starts_with("READ") || bytes.starts_with("*CAT");
    if (takesData && number > 0)
        receive(have, width + static_cast<std::size_t>(number), true);
    return number;
}
