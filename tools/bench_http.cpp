// The benchmark's HTTP/1.1 GET, with byte ranges and keep-alive.
#include "tools/bench_http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "tools/bench_link.h"

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::size_t headerValue(std::string_view head, std::string_view name)
{
    const std::size_t at = lowered(head).find(name);
    if (at == std::string::npos)
        BenchFail("http: no " + std::string(name));
    return static_cast<std::size_t>(std::strtoull(std::string(head.substr(at + name.size(), 24)).c_str(), nullptr, 10));
}

} // namespace

std::size_t HttpGet(BenchLink& link, const std::string& url, std::int64_t first, std::int64_t last, bool close,
                    std::int64_t* total)
{
    std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (first >= 0)
        request += "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
    if (close)
        request += "Connection: close\r\n";
    request += "\r\n";
    link.send(request);
    const std::size_t expected = first >= 0 ? static_cast<std::size_t>(last - first + 1) : 0;
    std::size_t have = 0;
    std::size_t headerEnd = std::string_view::npos;
    while (headerEnd == std::string_view::npos) {
        have = link.receive(have, std::max<std::size_t>(have + 4096, 1024 + expected), false);
        headerEnd = std::string_view(link.data(), have).find("\r\n\r\n");
    }
    const std::string_view head(link.data(), headerEnd);
    if (!head.starts_with("HTTP/1.1 20"))
        BenchFail("http: " + std::string(head.substr(0, head.find('\r'))));
    const std::size_t length = headerValue(head, "content-length:");
    if (total != nullptr) {
        const std::size_t at = lowered(head).find("content-range:");
        const std::size_t slash = at == std::string::npos ? at : head.find('/', at);
        *total = slash == std::string::npos ? -1 : std::strtoll(std::string(head.substr(slash + 1, 20)).c_str(), nullptr, 10);
    }
    link.receive(have, headerEnd + 4 + length, true);
    return length;
}
