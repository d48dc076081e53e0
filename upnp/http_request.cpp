// Parsing of HTTP/1.1 request lines, headers and single byte ranges.
#include "upnp/http_request.h"

#include <charconv>

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool isToken(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';'
            || c == '"' || c == '<' || c == '>' || c == '=' || c == '@' || c == '[' || c == ']' || c == '?'
            || c == '{' || c == '}' || c == '\\')
            return false;
    }
    return true;
}

// A decimal of at most 18 digits, nothing else.
std::optional<std::int64_t> parseNumber(std::string_view s)
{
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size() || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equalIgnoringCase(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

bool HttpRequest::keepAlive() const
{
    const auto connection = header("Connection");
    if (minorVersion == 0)
        return connection && equalIgnoringCase(trim(*connection), "keep-alive");
    return !(connection && equalIgnoringCase(trim(*connection), "close"));
}

std::optional<HttpRequest> ParseRequestLine(std::string_view line)
{
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    HttpRequest request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!isToken(request.method) || request.target.empty())
        return std::nullopt;
    if (version == "HTTP/1.1")
        request.minorVersion = 1;
    else if (version == "HTTP/1.0")
        request.minorVersion = 0;
    else
        return std::nullopt;
    return request;
}

bool ParseHeaderLine(std::string_view line, HttpRequest& request)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
        return false;
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    return true;
}

ByteRange ParseRange(std::optional<std::string_view> header, std::int64_t size)
{
    if (!header)
        return {};
    std::string_view spec = trim(*header);
    if (spec.size() < 6 || !equalIgnoringCase(spec.substr(0, 6), "bytes="))
        return {};
    spec = trim(spec.substr(6));
    if (spec.find(',') != std::string_view::npos)
        return {};
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return {};
    const std::string_view from = trim(spec.substr(0, dash));
    const std::string_view to = trim(spec.substr(dash + 1));

    if (from.empty()) { // "-n": the last n bytes
        const auto suffix = parseNumber(to);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {ByteRange::Unsatisfiable};
        return {ByteRange::Part, size - std::min(*suffix, size), size - 1};
    }
    const auto first = parseNumber(from);
    if (!first)
        return {};
    std::int64_t last = size - 1;
    if (!to.empty()) {
        const auto given = parseNumber(to);
        if (!given || *given < *first)
            return {};
        last = std::min(*given, size - 1);
    }
    if (*first >= size)
        return {ByteRange::Unsatisfiable};
    return {ByteRange::Part, *first, last};
}

std::optional<std::string> PercentDecode(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}
