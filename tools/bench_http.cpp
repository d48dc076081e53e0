// The benchmark's HTTP/1.1 GET, with byte ranges and keep-alive.
#include "tools/bench_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "tools/bench_link.h"

namespace {

// Sends a GET over a BenchLink and takes the whole reply into the link's buffer. HttpGet receives
// until the blank line that ends the header, looks up the lengths in it regardless of letter case,
// then receives what is still missing of the body. Each call fills the buffer from its start
// again, so one request must be finished before the next is sent on that link.
bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Where header `name` (lower case, with its colon) starts in `head`, or npos.
std::size_t findHeader(std::string_view head, std::string_view name)
{
    for (std::size_t at = 0; at + name.size() <= head.size(); ++at)
        if (sameLetters(head.substr(at, name.size()), name))
            return at;
    return std::string_view::npos;
}

std::int64_t numberAt(std::string_view text, std::size_t at)
{
    while (at < text.size() && text[at] == ' ')
        ++at;
    // from_chars leaves the value alone when it finds no digits, so -1 comes back, as for the "*"
    // that stands for an unknown size in Content-Range.
    std::int64_t value = -1;
    std::from_chars(text.data() + at, text.data() + text.size(), value);
    return value;
}

} // namespace

std::size_t HttpGet(BenchLink& link, const std::string& url, std::int64_t first, std::int64_t last, bool close,
                    std::int64_t* total)
{
    char request[1024];
    int length = std::snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n", url.c_str());
    if (first >= 0)
        length += std::snprintf(request + length, sizeof request - static_cast<std::size_t>(length),
                                "Range: bytes=%lld-%lld\r\n", static_cast<long long>(first), static_cast<long long>(last));
    length += std::snprintf(request + length, sizeof request - static_cast<std::size_t>(length), "%s\r\n",
                            close ? "Connection: close\r\n" : "");
    if (length >= static_cast<int>(sizeof request))
        BenchFail("http: URL too long");
    link.send(std::string_view(request, static_cast<std::size_t>(length)));
    // Both ends of a range count: 4096 to 8191 is 4096 bytes. Without a range the size is known
    // only from the header.
    const std::size_t expected = first >= 0 ? static_cast<std::size_t>(last - first + 1) : 0;
    std::size_t have = 0;
    std::size_t headerEnd = std::string_view::npos;
    while (headerEnd == std::string_view::npos) {
        // Leaves room for the header and the asked range together, so one receive may bring both.
        // The have + 4096 keeps the limit above what is held; otherwise receive would return at
        // once and a long header would loop forever.
        have = link.receive(have, std::max<std::size_t>(have + 4096, 1024 + expected), false);
        headerEnd = std::string_view(link.data(), have).find("\r\n\r\n");
    }
    // A view into the link's buffer, which the last receive below may reallocate, so everything
    // needed from the header is read before that.
    const std::string_view head(link.data(), headerEnd);
    if (!head.starts_with("HTTP/1.1 20"))
        BenchFail("http: " + std::string(head.substr(0, head.find('\r'))));
    const std::size_t lengthAt = findHeader(head, "content-length:");
    if (lengthAt == std::string_view::npos)
        BenchFail("http: no content-length:");
    const auto bodyLength = static_cast<std::size_t>(numberAt(head, lengthAt + 15));
    if (total != nullptr) {
        const std::size_t at = findHeader(head, "content-range:");
        // From "bytes 0-0/700" the number after the slash, 700, is the whole size.
        const std::size_t slash = at == std::string_view::npos ? at : head.find('/', at);
        *total = slash == std::string_view::npos ? -1 : numberAt(head, slash + 1);
    }
    // The 4 is the blank line's "\r\n\r\n". Body bytes left unread here would be taken for the
    // start of the next reply.
    link.receive(have, headerEnd + 4 + bodyLength, true);
    return bodyLength;
}
