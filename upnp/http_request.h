// HTTP/1.1 requests as the media responder reads them: request line, headers, byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Limits on a request head; past them the request is refused (414, 431) and
// the connection closed. Line lengths count the bytes before CR LF.
inline constexpr std::size_t kHttpRequestLineLimit = 8192;
inline constexpr std::size_t kHttpHeaderLinesLimit = 100;
inline constexpr std::size_t kHttpHeaderBytesLimit = 16384; // all header lines together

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

// Why a request head is refused: the reply's status and reason phrase.
struct HttpRefusal {
    int status;
    const char* reason;
};

// Reads one request head a line at a time and holds it to the limits above
// and to the framing rules a server that reads no bodies needs:
//
//   - blank lines before the request line are skipped;
//   - a request line over its limit: 414; more header lines, or more header
//     bytes, than the limits: 431;
//   - a malformed request line or header line (no colon, a name that is not
//     a token, a line folded onto the previous one, a NUL or bare CR): 400;
//   - once the head is whole: HTTP/1.1 without exactly one Host, a second
//     Content-Length or one that is not a plain decimal, any
//     Transfer-Encoding, or a Content-Length other than 0: 400 (the body
//     would be taken for the next request).
//
// A refused head ends the connection: the responder answers and closes.
class HttpHeadReader {
public:
    enum class Step { More, Done, Refused };

    // How many bytes the next line may hold before its line feed (a CR
    // before the line feed included): read no further than that.
    std::size_t lineLimit() const;
    // The next line, without its line feed.
    [[nodiscard]] Step take(std::string_view line);
    // The line being read ran past lineLimit() with no line feed.
    [[nodiscard]] Step overflow();

    // The request line as it came (for log lines); empty while it has not.
    const std::string& requestLine() const { return requestLine_; }
    // After Done: the request. After Refused: why.
    HttpRequest& request() { return request_; }
    const HttpRefusal& refusal() const { return refusal_; }

private:
    Step refuse(int status, const char* reason);
    Step finish();

    bool started_ = false;
    std::string requestLine_;
    HttpRequest request_;
    std::size_t headerLines_ = 0;
    std::size_t headerBytes_ = 0;
    HttpRefusal refusal_{0, ""};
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

// `s` without the spaces and tabs at either end.
std::string_view TrimSpaces(std::string_view s);

// An HTTP-date in any of the three forms a recipient must accept
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994") as seconds since the epoch; nullopt otherwise.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// "%41b" -> "Ab"; nullopt for a bad escape or an escaped NUL.
std::optional<std::string> PercentDecode(std::string_view text);
