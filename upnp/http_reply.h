// The replies the media responder sends: a status, headers and an error text, and the head they make.
#pragma once

#include <cstdint>
#include <string>

// One reply as it is being made up; HeadOf() turns it into bytes.
struct HttpReply {
    int status = 200;
    const char* reason = "OK";
    std::string headers; // each ending in CR LF
    std::string body;    // for error replies
    bool close = false;
};

// Status line, Date, Server, the reply's own headers, Content-Length and
// Connection (close or keep-alive), then the blank line.
std::string HeadOf(const HttpReply& reply, std::int64_t contentLength);

// A plain-text reply whose body is the reason phrase and a line feed.
HttpReply ErrorReply(int status, const char* reason);
