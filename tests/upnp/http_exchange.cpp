// One HTTP request and response over a raw connection, for the responder's tests.
#include "tests/upnp/http_exchange.h"

#include <cctype>

#include "client/protocol_client.h"

// Sends one request as raw text and takes the response apart by hand. exchange() opens a
// connection, writes the request and passes the client to readResponse(), which reads the header
// block, lower-cases the header names and then fetches as many body bytes as were announced.
Response readResponse(ProtocolClient& client, bool head)
{
    std::string text;
    while (text.find("\r\n\r\n") == std::string::npos) {
        // One byte at a time, so that the read stops right at the blank line and leaves the body
        // for the second receive.
        const std::string byte = client.receive(1);
        if (byte.empty())
            return {};
        text += byte;
    }
    Response response;
    response.status = std::stoi(text.substr(9, 3));
    std::size_t at = text.find("\r\n") + 2;
    while (at < text.size() - 2) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        response.headers[name] = line.substr(colon + 2);
        at = end + 2;
    }
    // A HEAD response may announce a length but brings no body, so asking for those bytes would
    // wait in vain.
    if (!head && response.headers.count("content-length"))
        response.body = client.receive(std::stoul(response.headers["content-length"]));
    return response;
}

Response exchange(std::uint16_t port, const std::string& target, const std::string& extra, const char* method)
{
    ProtocolClient client(port);
    client.sendRaw(std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return readResponse(client, std::string(method) == "HEAD");
}
