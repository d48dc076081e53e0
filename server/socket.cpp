// The connection's input buffer and writes, alike on every platform; the
// system calls behind them are in socket_posix.cpp and socket_win.cpp.
#include "server/socket.h"

#include <cstring>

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
            // wait only for what is left.
            const auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
            if (left <= Millis::zero())
                throw ConnectionFailed("read: the line was not whole in time");
            setReadWait(left);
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
