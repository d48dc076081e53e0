// HTTP/1.1 requests as the media responder reads them: request line, headers, byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Limits on what a client may send before the responder gives up on it.
inline constexpr std::size_t kHttpLineLimit = 8192;
inline constexpr std::size_t kHttpHeaderLimit = 100;

struct HttpRequest {
    std::string method;  // "GET"
    std::string target;  // "/media/3/a.avi", as sent
    int minorVersion = 1; // HTTP/1.<minorVersion>
    std::vector<std::pair<std::string, std::string>> headers; // names as sent, values trimmed

    // The first header of that name (compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    // HTTP/1.1 keeps the connection unless "Connection: close"; HTTP/1.0 only
    // with "Connection: keep-alive".
    bool keepAlive() const;
};

// "GET /path HTTP/1.1" -> method, target, version; nullopt when malformed or
// not HTTP/1.x.
std::optional<HttpRequest> ParseRequestLine(std::string_view line);
// "Name: value" appended to `request`; false when malformed.
bool ParseHeaderLine(std::string_view line, HttpRequest& request);

// What a Range header asks of a file of `size` bytes. A header that is not one
// single "bytes=" range (absent, malformed, several ranges) asks for the whole
// file, as a server may answer any of those with all of it.
struct ByteRange {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    std::int64_t first = 0; // with Part: the first and last byte, inclusive
    std::int64_t last = 0;
};
ByteRange ParseRange(std::optional<std::string_view> header, std::int64_t size);

// "%41b" -> "Ab"; nullopt for a bad escape or an escaped NUL.
std::optional<std::string> PercentDecode(std::string_view text);
