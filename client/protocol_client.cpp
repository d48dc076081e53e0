// The protocol client: connect, greet, requests in one write, bounded reads of replies.
#include "client/protocol_client.h"

#include <charconv>
#include <cstdio>

#include "protocol/framing_constants.h"
#include "server/client_socket.h"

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

} // namespace

ProtocolClient::ProtocolClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                               const std::string& source)
    : peer_(host + ":" + std::to_string(port)), timeout_(timeout)
{
    const Expected<std::uint32_t> address = ResolveIPv4(host);
    if (!address)
        throw ClientError(Kind::Network, "resolve " + peer_ + ": " + address.error());
    try {
        socket_ = std::make_unique<ClientSocket>();
    } catch (const std::runtime_error& error) { // no socket, or no sockets at all
        throw ClientError(Kind::Network, error.what());
    }
    if (!source.empty()) {
        const std::optional<std::uint32_t> local = ParseIPv4(source);
        const std::error_code error =
            local ? socket_->bindSource(*local) : std::make_error_code(std::errc::invalid_argument);
        if (error)
            throw ClientError(Kind::Network, "bind " + source + ": " + error.message());
    }
    if (const std::error_code error = socket_->connect(*address, port, timeout_)) {
        if (error == std::errc::timed_out)
            throw ClientError(Kind::Network, "connect " + peer_ + ": no answer within " + seconds(timeout_));
        throw ClientError(Kind::Network, "connect " + peer_ + ": " + error.message());
    }
    socket_->setTimeouts(timeout_);
}

ProtocolClient::ProtocolClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : ProtocolClient("127.0.0.1", port, timeout)
{
}

std::string LoopbackAddress(int n)
{
    const auto host = static_cast<std::uint32_t>(n % 254 + 1);
    const auto net = static_cast<std::uint32_t>(n / 254);
    return DottedAddress((127u << 24) | ((net & 0xffffu) << 8) | host);
}

ProtocolClient::~ProtocolClient() = default;

void ProtocolClient::writeAll(std::string_view bytes, std::string_view operation)
{
    while (!bytes.empty()) {
        const Transferred sent = socket_->send(bytes);
        if (WaitExpired(sent.error))
            throw ClientError(Kind::Network, std::string(operation) + ": " + peer_ + " took nothing for "
                                                 + seconds(timeout_));
        if (sent.error)
            throw ClientError(Kind::Network, std::string(operation) + ": send to " + peer_ + ": "
                                                 + sent.error.message());
        bytes.remove_prefix(sent.bytes);
    }
}

void ProtocolClient::failRead(std::string_view operation, std::size_t got, std::size_t wanted,
                              const std::error_code& error) const
{
    const std::string what(operation);
    if (WaitExpired(error))
        throw ClientError(Kind::Network, what + ": no reply from " + peer_ + " within " + seconds(timeout_));
    if (error)
        throw ClientError(Kind::Network, what + ": receive from " + peer_ + ": " + error.message());
    if (got == 0)
        throw ClientError(Kind::Network, what + ": " + peer_ + " closed the connection without a reply");
    throw ClientError(Kind::Protocol, what + ": short reply: " + peer_ + " closed the connection after "
                                          + std::to_string(got) + " of " + std::to_string(wanted) + " bytes");
}

void ProtocolClient::readExact(char* into, std::size_t count, std::string_view operation)
{
    std::size_t got = 0;
    while (got < count) {
        const Transferred received = socket_->receive(into + got, count - got, true);
        if (received.bytes == 0)
            failRead(operation, got, count, received.error);
        got += received.bytes;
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
    const Transferred received = socket_->receive(into, count, false);
    if (received.bytes == 0)
        failRead(operation, 0, count, received.error);
    return received.bytes;
}

bool ProtocolClient::waitForClose()
{
    char byte;
    const Transferred received = socket_->receive(&byte, 1, false);
    return received.error ? received.error == std::errc::connection_reset : received.bytes == 0;
}

bool ProtocolClient::sendRaw(std::string_view bytes)
{
    while (!bytes.empty()) {
        const Transferred sent = socket_->send(bytes);
        if (sent.bytes == 0)
            return false;
        bytes.remove_prefix(sent.bytes);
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
        const Transferred received = socket_->receive(bytes.data() + done, count - done, false);
        if (received.bytes == 0)
            break;
        done += received.bytes;
    }
    bytes.resize(done);
    return bytes;
}

std::string ProtocolClient::receiveAll()
{
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const Transferred received = socket_->receive(chunk, sizeof chunk, false);
        if (received.bytes == 0)
            return bytes;
        bytes.append(chunk, received.bytes);
    }
}

NativeSocket ProtocolClient::fd() const
{
    return socket_->fd();
}

void ProtocolClient::shutdownWrite()
{
    socket_->shutdownWrite();
}

void ProtocolClient::reset()
{
    socket_->resetAndClose();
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
    constexpr std::string_view head = framing::kCatalogueHead;
    constexpr std::string_view tail = framing::kCatalogueTail;
    constexpr std::string_view itemOpen = framing::kItemHead;
    constexpr std::string_view itemClose = framing::kItemTail;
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
