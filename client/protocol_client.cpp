// The protocol client: connect, greet, requests in one write, bounded reads of replies.
#include "client/protocol_client.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "server/client_socket.h"

#include "server/framing.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24 // Linux 4.2 on; <netinet/in.h> may lack it
#endif

namespace {

using Kind = ClientError::Kind;

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string seconds(std::chrono::milliseconds wait)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

sockaddr_in resolve(const std::string& host, std::uint16_t port, const std::string& peer)
{
    // A dotted address needs no resolver (which may read files on every call).
    sockaddr_in numeric{};
    numeric.sin_family = AF_INET;
    numeric.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &numeric.sin_addr) == 1)
        return numeric;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr)
        throw ClientError(Kind::Network, "resolve " + peer + ": " + client_net::resolveErrorText(error));
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);
    return address;
}

} // namespace

ProtocolClient::ProtocolClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                               const std::string& source)
    : peer_(host + ":" + std::to_string(port)), timeout_(timeout)
{
    client_net::start();
    const sockaddr_in address = resolve(host, port, peer_);
    fd_ = client_net::openStream();
    if (fd_ < 0)
        throw ClientError(Kind::Network, std::string("socket: ") + client_net::errorText(errno));
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        const bool valid = ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1;
        if (!valid || client_net::bindSource(fd_, local) != 0) {
            const int error = valid ? errno : EINVAL;
            client_net::close(fd_);
            fd_ = -1;
            throw ClientError(Kind::Network, "bind " + source + ": " + client_net::errorText(error));
        }
    }

    const auto connectFailed = [&](int error) {
        client_net::close(fd_);
        fd_ = -1;
        return ClientError(Kind::Network, "connect " + peer_ + ": " + client_net::errorText(error));
    };
    if (client_net::connectTo(fd_, address) != 0) {
        if (errno != EINPROGRESS)
            throw connectFailed(errno);
        int ready;
        do
            ready = client_net::waitWritable(fd_, static_cast<int>(timeout_.count()));
        while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            client_net::close(fd_);
            fd_ = -1;
            throw ClientError(Kind::Network, "connect " + peer_ + ": no answer within " + seconds(timeout_));
        }
        const int error = client_net::pendingError(fd_);
        if (error != 0)
            throw connectFailed(error);
    }
    // Blocking from here on, with every wait bounded by the socket timeouts.
    client_net::makeBlocking(fd_, timeout_.count());
}

ProtocolClient::ProtocolClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : ProtocolClient("127.0.0.1", port, timeout)
{
}

std::string LoopbackAddress(int n)
{
    const auto host = static_cast<std::uint32_t>(n % 254 + 1);
    const auto net = static_cast<std::uint32_t>(n / 254);
    const std::uint32_t address = (127u << 24) | ((net & 0xffffu) << 8) | host;
    in_addr in{}; // Winsock's in_addr is a union: set the whole word
    in.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

ProtocolClient::~ProtocolClient()
{
    if (fd_ >= 0)
        client_net::close(fd_);
}

void ProtocolClient::writeAll(std::string_view bytes, std::string_view operation)
{
    while (!bytes.empty()) {
        const auto n = client_net::sendSome(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                throw ClientError(Kind::Network, std::string(operation) + ": " + peer_
                                                     + " took nothing for " + seconds(timeout_));
            throw ClientError(Kind::Network, std::string(operation) + ": send to " + peer_ + ": "
                                                 + client_net::errorText(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ProtocolClient::failRead(std::string_view operation, std::size_t got, std::size_t wanted, int error) const
{
    const std::string what(operation);
    if (error == EAGAIN || error == EWOULDBLOCK)
        throw ClientError(Kind::Network, what + ": no reply from " + peer_ + " within " + seconds(timeout_));
    if (error != 0)
        throw ClientError(Kind::Network, what + ": receive from " + peer_ + ": " + client_net::errorText(error));
    if (got == 0)
        throw ClientError(Kind::Network, what + ": " + peer_ + " closed the connection without a reply");
    throw ClientError(Kind::Protocol, what + ": short reply: " + peer_ + " closed the connection after "
                                          + std::to_string(got) + " of " + std::to_string(wanted) + " bytes");
}

void ProtocolClient::readExact(char* into, std::size_t count, std::string_view operation)
{
    std::size_t got = 0;
    while (got < count) {
        const auto n = client_net::receiveSome(fd_, into + got, count - got, true);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        failRead(operation, got, count, n < 0 ? errno : 0);
    }
}

std::string ProtocolClient::readText(std::size_t count, std::string_view operation)
{
    std::string text(count, '\0');
    readExact(text.data(), count, operation);
    return text;
}

void ProtocolClient::greet(std::string_view line)
{
    std::string request(line);
    request += "\r\n";
    writeAll(request, "greeting");
    const std::string expected(framing::kServerGreetingLine);
    std::string answer = readText(expected.size(), "greeting");
    if (answer != expected)
        throw ClientError(Kind::Protocol, "greeting: " + peer_ + " answered " + quoted(answer)
                                              + " instead of " + quoted(expected));
}

void ProtocolClient::send(std::string_view command)
{
    writeAll(command, command);
}

void ProtocolClient::send(std::string_view command, std::string_view parameter)
{
    std::string request;
    request.reserve(command.size() + 1 + parameter.size());
    request.append(command).append(" ").append(parameter);
    writeAll(request, command);
}

std::int64_t ProtocolClient::readStatus(std::string_view operation)
{
    char field[framing::kStatusWidth];
    readExact(field, sizeof field, operation);
    return ParseStatus(std::string_view(field, sizeof field), operation);
}

std::size_t ProtocolClient::receiveSome(char* into, std::size_t count, std::string_view operation)
{
    for (;;) {
        const auto n = client_net::receiveSome(fd_, into, count, false);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR)
            continue;
        failRead(operation, 0, count, n < 0 ? errno : 0);
    }
}

bool ProtocolClient::waitForClose()
{
    char byte;
    for (;;) {
        const auto n = client_net::receiveSome(fd_, &byte, 1, false);
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == ECONNRESET;
    }
}

bool ProtocolClient::sendRaw(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto n = client_net::sendSome(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ProtocolClient::tryGreet(std::string_view line)
{
    sendRaw(std::string(line) + "\n");
    return receive(framing::kServerGreetingLine.size()) == framing::kServerGreetingLine;
}

std::string ProtocolClient::request(std::string_view bytes)
{
    sendRaw(bytes);
    return TrimStatus(receive(framing::kStatusWidth));
}

std::string ProtocolClient::receive(std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const auto n = client_net::receiveSome(fd_, bytes.data() + done, count - done, false);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::string ProtocolClient::receiveAll()
{
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const auto n = client_net::receiveSome(fd_, chunk, sizeof chunk, false);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

void ProtocolClient::shutdownWrite()
{
    client_net::shutdownWrite(fd_);
}

void ProtocolClient::reset()
{
    client_net::resetAndClose(fd_);
    fd_ = -1;
}

std::string TrimStatus(std::string_view field)
{
    while (!field.empty() && field.back() == ' ')
        field.remove_suffix(1);
    return std::string(field);
}

std::int64_t ParseStatus(std::string_view field, std::string_view operation)
{
    std::string_view text = field;
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    if (text.starts_with("-1 "))
        throw ClientError(Kind::Refused, std::string(operation) + ": server said " + quoted(text));
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || number < 0 || std::string_view(end, text.data() + text.size() - end) != " OK")
        throw ClientError(Kind::Protocol, std::string(operation) + ": malformed status field " + quoted(field));
    return number;
}

std::vector<std::string> ParseCatalogue(std::string_view payload)
{
    constexpr std::string_view head = "<SHARES>\r\n";
    constexpr std::string_view tail = "</SHARES>\r\n";
    constexpr std::string_view itemOpen = "<ITEM><PATH>";
    constexpr std::string_view itemClose = "</PATH></ITEM>";
    const auto malformed = [&]() {
        return ClientError(Kind::Protocol, "*CAT: malformed catalogue " + quoted(payload.substr(0, 60)));
    };
    if (!payload.starts_with(head) || !payload.ends_with(tail) || payload.size() < head.size() + tail.size())
        throw malformed();
    std::string_view items = payload.substr(head.size(), payload.size() - head.size() - tail.size());
    std::vector<std::string> paths;
    while (!items.empty()) {
        if (!items.starts_with(itemOpen))
            throw malformed();
        items.remove_prefix(itemOpen.size());
        // Paths are not escaped, so an item ends at the first closing tags that
        // are followed by the next item or by the end of the list.
        std::size_t close = 0;
        for (;;) {
            close = items.find(itemClose, close);
            if (close == std::string_view::npos)
                throw malformed();
            const std::string_view after = items.substr(close + itemClose.size());
            if (after.empty() || after.starts_with(itemOpen))
                break;
            ++close;
        }
        paths.emplace_back(items.substr(0, close));
        items.remove_prefix(close + itemClose.size());
    }
    return paths;
}
