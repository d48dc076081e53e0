// The replies the media responder sends: a status, headers and an error text, and the head they make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One reply as it is being made up; HeadOf() turns it into bytes.
struct HttpReply {
    int status = 200;
    const char* reason = "OK";
    std::string headers; // each ending in CR LF
    std::string body;    // for error replies
    bool close = false;
};

// Status line, Date, Server, the reply's own headers, Content-Length (none
// when nullopt, as for 304) and Connection (close or keep-alive), then the
// blank line.
std::string HeadOf(const HttpReply& reply, std::optional<std::int64_t> contentLength);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") with English names
// whatever the process locale.
std::string HttpDate(std::int64_t secondsSinceEpoch);

// A plain-text reply whose body is the reason phrase and a line feed.
HttpReply ErrorReply(int status, const char* reason);
