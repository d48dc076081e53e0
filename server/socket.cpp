// The connection's input buffer and writes, alike on every platform; the
// system calls behind them are in socket_posix.cpp and socket_win.cpp.
#include "server/socket.h"

#include <cstring>

namespace {

// Linux may go on receiving after a receive's wait ran out; Winsock leaves
// such a socket in an undefined state, so there each receive of a bounded
// line waits exactly what is left of the line's time.
#ifdef _WIN32
constexpr bool kReceiveAgainAfterWait = false;
#else
constexpr bool kReceiveAgainAfterWait = true;
#endif

} // namespace

Connection::Connection(AcceptedClient client) : Connection(std::move(client.socket), client.address)
{
    readWait_ = client.readWait;
    writeStall_ = client.writeStall;
}

std::string DottedAddress(std::uint32_t address)
{
    // By hand: inet_ntop formats through printf, a cost on every accept.
    char text[16];
    char* at = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (address >> shift) & 0xff;
        if (part >= 100)
            *at++ = static_cast<char>('0' + part / 100);
        if (part >= 10)
            *at++ = static_cast<char>('0' + part / 10 % 10);
        *at++ = static_cast<char>('0' + part % 10);
        if (shift > 0)
            *at++ = '.';
    }
    return std::string(text, at);
}

// The one growth rule of the buffer: unread bytes move to the front when the
// buffer is full behind them, and it doubles only when they fill all of it.
void Connection::makeRoom()
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == buffer_.size()) {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        } else {
            buffer_.resize(buffer_.size() * 2);
        }
    }
}

std::string Connection::readLine(std::size_t limit, Clock::time_point deadline)
{
    const bool bounded = deadline != Clock::time_point::max();
    std::size_t searched = 0; // bytes after begin_ known to hold no line feed
    for (;;) {
        const char* from = buffer_.data() + begin_;
        const auto* lf = static_cast<const char*>(std::memchr(from + searched, '\n', end_ - begin_ - searched));
        if (lf != nullptr) {
            const auto length = static_cast<std::size_t>(lf - from);
            if (length > limit)
                throw LineTooLong("read: line longer than " + std::to_string(limit) + " bytes");
            std::string line(from, length);
            begin_ += length + 1;
            return line;
        }
        searched = end_ - begin_;
        if (searched > limit)
            throw LineTooLong("read: line longer than " + std::to_string(limit) + " bytes");
        if (bounded) {
            // The whole line is bounded, not each arrival: each receive may
            // wait only for what is left. A read wait shorter than that
            // bounds each receive as it is, and the deadline is looked at
            // again after it.
            const auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
            if (left <= Millis::zero())
                throw ConnectionFailed("read: the line was not whole in time");
            if (!kReceiveAgainAfterWait || readWait_ == kNoWait || readWait_ > left)
                setReadWait(left);
            receiveMore(false);
            continue;
        }
        receiveMore();
    }
}

std::string Connection::readExact(std::size_t n)
{
    while (end_ - begin_ < n)
        receiveMore();
    std::string bytes(buffer_.data() + begin_, n);
    begin_ += n;
    return bytes;
}

void Connection::writeAll(std::string_view bytes)
{
    writeAll(bytes, {}, {});
}

void Connection::writeAll(std::string_view head, std::string_view middle, std::string_view tail)
{
    writeGathered(head, middle, tail, 0);
}
