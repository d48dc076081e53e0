// The head of every media HTTP reply, and the error replies.
#include "upnp/http_reply.h"

#include <cstdio>
#include <ctime>

#include "reelhouse/version.h"

namespace {

// The Date header's text, made once a second per thread.
std::string dateNow()
{
    // Each thread has its own copy, so no lock is needed; -1 makes the first call build the text.
    thread_local std::time_t madeAt = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    // Tested for a difference, not for a later time, so a clock set back also renews the text.
    if (now != madeAt) {
        text = HttpDate(now);
        madeAt = now;
    }
    return text;
}

} // namespace

std::string HttpDate(std::int64_t secondsSinceEpoch)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char buffer[40];
    // tm_year counts from 1900 and tm_mon from 0, so 94 and 10 give "Nov" and 1994. With a
    // four-digit year the text is 29 characters, which fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::string HeadOf(const HttpReply& reply, std::optional<std::int64_t> contentLength)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    head += "Date: " + dateNow() + "\r\n";
    head += "Server: Linux UPnP/1.0 Reelhouse/" REELHOUSE_VERSION "\r\n";
    head += reply.headers;
    // The length comes from the caller, not from reply.body, which stays empty when the content is
    // a file.
    if (contentLength)
        head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    head += reply.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

HttpReply ErrorReply(int status, const char* reason)
{
    HttpReply reply;
    reply.status = status;
    // Only the pointer is kept, so the phrase must outlive the reply, as a string literal does.
    reply.reason = reason;
    reply.headers = "Content-Type: text/plain; charset=utf-8\r\n";
    reply.body = std::string(reason) + "\n";
    return reply;
}
