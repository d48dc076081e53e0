// Parsing of HTTP/1.1 request lines, headers and single byte ranges.
#include "upnp/http_request.h"

#include <charconv>

namespace {

// Turns the text of an HTTP request into checked values, with no I/O of its own. HttpHeadReader is
// fed one line at a time: take() sends the first non-blank line to ParseRequestLine(), later ones
// to ParseHeaderLine() and the closing blank line to finish(), which judges the headers as a
// whole; failures go through refuse(). The caller asks lineLimit() before reading a line and calls
// overflow() when no line feed came within it. ParseRange(), ParseHttpDate() and PercentDecode()
// work on single values and report bad input through what they return.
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

bool isToken(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s) {
        // Plain char may be signed, so without the cast bytes from 128 up would compare as
        // negative numbers.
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
    // Eighteen digits stay below the 64-bit maximum of about 9.2e18, so neither the parse nor
    // adding 1 to the result can overflow.
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end check refuses trailing text: "12x" parses as 12 but stops before the x.
    if (error != std::errc() || end != s.data() + s.size() || value < 0)
        return std::nullopt;
    return value;
}

// Bytes a header value may not hold: the line feed ended the line, and a CR
// or NUL inside it would read differently to another parser.
bool hasForbiddenByte(std::string_view line)
{
    return line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text from the front of `s` as a field of `width` digits (or up
// to `width` when `exact` is false).
std::optional<int> takeDigits(std::string_view& s, std::size_t width, bool exact = true)
{
    std::size_t n = 0;
    int value = 0;
    while (n < width && n < s.size() && s[n] >= '0' && s[n] <= '9')
        value = value * 10 + (s[n++] - '0');
    // On failure `s` is left as it was; the digits are removed only once the field is accepted.
    if (n == 0 || (exact && n != width))
        return std::nullopt;
    s.remove_prefix(n);
    return value;
}

bool takeText(std::string_view& s, std::string_view text)
{
    if (!s.starts_with(text))
        return false;
    s.remove_prefix(text.size());
    return true;
}

std::optional<int> takeMonth(std::string_view& s)
{
    for (int m = 0; m < 12; ++m) {
        if (takeText(s, kMonths[m]))
            return m + 1;
    }
    return std::nullopt;
}

bool takeTime(std::string_view& s, int& hour, int& minute, int& second)
{
    const auto h = takeDigits(s, 2);
    if (!h || !takeText(s, ":"))
        return false;
    const auto m = takeDigits(s, 2);
    if (!m || !takeText(s, ":"))
        return false;
    const auto sec = takeDigits(s, 2);
    if (!sec)
        return false;
    hour = *h;
    minute = *m;
    second = *sec;
    // A second of 60 is let through for leap seconds. The outputs are already written when this
    // fails, so callers must not use them after false.
    return hour < 24 && minute < 60 && second < 61;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // Division truncates towards zero; subtracting 399 first makes it round down for negative
    // years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years of 146097 days in all. For 1970-01-01, y is 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

std::string_view withoutCr(std::string_view line)
{
    // Only one CR is dropped; a second one stays in the line and is refused as a forbidden byte.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

} // namespace

std::size_t HttpHeadReader::lineLimit() const
{
    // One more byte for the CR before the line feed.
    if (!started_)
        return kHttpRequestLineLimit + 1;
    // This cannot wrap while the head is still being read, as take() refuses once the total passes
    // the limit. After 16000 header bytes, 385 are left for the next line, CR included.
    return kHttpHeaderBytesLimit - headerBytes_ + 1;
}

HttpHeadReader::Step HttpHeadReader::take(std::string_view line)
{
    line = withoutCr(line);
    if (!started_) {
        if (line.empty())
            return Step::More;
        started_ = true;
        // Stored before the checks, so a refused request line can still be logged.
        requestLine_ = line;
        if (line.size() > kHttpRequestLineLimit)
            return refuse(414, "URI Too Long");
        std::optional<HttpRequest> parsed = hasForbiddenByte(line) ? std::nullopt : ParseRequestLine(line);
        if (!parsed)
            return refuse(400, "Bad Request");
        request_ = std::move(*parsed);
        return Step::More;
    }
    if (line.empty())
        return finish();
    headerBytes_ += line.size();
    // The line is counted before the test: the 100th header line passes and the 101st is refused.
    if (++headerLines_ > kHttpHeaderLinesLimit || headerBytes_ > kHttpHeaderBytesLimit)
        return refuse(431, "Request Header Fields Too Large");
    if (hasForbiddenByte(line) || !ParseHeaderLine(line, request_))
        return refuse(400, "Bad Request");
    return Step::More;
}

HttpHeadReader::Step HttpHeadReader::overflow()
{
    if (!started_)
        return refuse(414, "URI Too Long");
    // Header lines share one byte budget, so a line that outruns its limit has used up the whole
    // head's allowance.
    return refuse(431, "Request Header Fields Too Large");
}

HttpHeadReader::Step HttpHeadReader::refuse(int status, const char* reason)
{
    refusal_ = {status, reason};
    return Step::Refused;
}

HttpHeadReader::Step HttpHeadReader::finish()
{
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    bool badLength = false;
    bool transferCoding = false;
    for (const auto& [name, value] : request_.headers) {
        if (equalIgnoringCase(name, "Host")) {
            ++hosts;
        } else if (equalIgnoringCase(name, "Content-Length")) {
            ++lengths;
            const auto length = parseNumber(value);
            // Sticky, so a good value cannot undo an earlier bad one. "0" passes; "5" and "abc" do
            // not.
            badLength = badLength || !length || *length != 0;
        } else if (equalIgnoringCase(name, "Transfer-Encoding")) {
            transferCoding = true;
        }
    }
    // HTTP/1.0 may leave Host out, but two are refused in either version. Repeated Content-Length
    // is refused even when the values agree.
    if ((request_.minorVersion >= 1 && hosts != 1) || hosts > 1 || lengths > 1 || badLength || transferCoding)
        return refuse(400, "Bad Request");
    return Step::Done;
}

std::string_view TrimSpaces(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        // The view points into this request's headers, so it must not outlive them or a change to
        // the list.
        if (equalIgnoringCase(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

bool HttpRequest::keepAlive() const
{
    const auto connection = header("Connection");
    if (minorVersion == 0)
        return connection && equalIgnoringCase(TrimSpaces(*connection), "keep-alive");
    return !(connection && equalIgnoringCase(TrimSpaces(*connection), "close"));
}

std::optional<HttpRequest> ParseRequestLine(std::string_view line)
{
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    // Exactly two spaces are accepted, so a doubled space or a space inside the target makes the
    // line malformed.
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
    // The first colon splits the line, so the value may hold more: "Host: tv:8080" gives
    // "tv:8080". A space before the colon, or a folded line's leading space, fails the token test.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
        return false;
    request.headers.emplace_back(line.substr(0, colon), TrimSpaces(line.substr(colon + 1)));
    return true;
}

ByteRange ParseRange(std::optional<std::string_view> header, std::int64_t size)
{
    if (!header)
        return {};
    std::string_view spec = TrimSpaces(*header);
    if (spec.size() < 6 || !equalIgnoringCase(spec.substr(0, 6), "bytes="))
        return {};
    spec = TrimSpaces(spec.substr(6));
    // Several ranges are answered with the whole file, which is what the default ByteRange means.
    if (spec.find(',') != std::string_view::npos)
        return {};
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return {};
    const std::string_view from = TrimSpaces(spec.substr(0, dash));
    const std::string_view to = TrimSpaces(spec.substr(dash + 1));

    if (from.empty()) { // "-n": the last n bytes
        const auto suffix = parseNumber(to);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {ByteRange::Unsatisfiable};
        // For "-500" of 2000 bytes this gives 1500 to 1999; a suffix longer than the file is cut
        // to its size and starts at 0.
        return {ByteRange::Part, size - std::min(*suffix, size), size - 1};
    }
    const auto first = parseNumber(from);
    if (!first)
        return {};
    std::int64_t last = size - 1;
    if (!to.empty()) {
        const auto given = parseNumber(to);
        // An end before the start makes the header malformed, so it asks for the whole file and is
        // not unsatisfiable.
        if (!given || *given < *first)
            return {};
        // An end past the file is cut to the last byte: "0-9999" of 2000 bytes gives 0 to 1999.
        last = std::min(*given, size - 1);
    }
    // "2000-" of 2000 bytes starts just past the end. An empty file always lands here, so its
    // `last` of -1 is never returned.
    if (*first >= size)
        return {ByteRange::Unsatisfiable};
    return {ByteRange::Part, *first, last};
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text)
{
    std::string_view s = TrimSpaces(text);
    // The comma's place picks the form: after three letters, after a longer day name, or absent.
    // The day name itself is not compared with the date.
    const std::size_t comma = s.find(',');
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (comma == 3) { // IMF-fixdate
        s.remove_prefix(4);
        std::optional<int> d, m, y;
        if (!takeText(s, " ") || !(d = takeDigits(s, 2)) || !takeText(s, " ") || !(m = takeMonth(s))
            || !takeText(s, " ") || !(y = takeDigits(s, 4)) || !takeText(s, " ")
            || !takeTime(s, hour, minute, second) || s != " GMT")
            return std::nullopt;
        day = *d, month = *m, year = *y;
    } else if (comma != std::string_view::npos) { // RFC 850, two-digit year
        s.remove_prefix(comma + 1);
        std::optional<int> d, m, y;
        if (!takeText(s, " ") || !(d = takeDigits(s, 2)) || !takeText(s, "-") || !(m = takeMonth(s))
            || !takeText(s, "-") || !(y = takeDigits(s, 2)) || !takeText(s, " ")
            || !takeTime(s, hour, minute, second) || s != " GMT")
            return std::nullopt;
        // 70-99 are the 1900s, 00-69 the 2000s: the nearest reading while
        // the century is young.
        day = *d, month = *m, year = *y + (*y < 70 ? 2000 : 1900);
    } else { // asctime: "Sun Nov  6 08:49:37 1994"
        if (s.size() < 4 || s[3] != ' ')
            return std::nullopt;
        s.remove_prefix(4);
        std::optional<int> d, m, y;
        if (!(m = takeMonth(s)) || !takeText(s, " "))
            return std::nullopt;
        // The result is ignored on purpose: asctime pads a one-digit day with a second space,
        // while "Nov 16" has just one.
        takeText(s, " ");
        if (!(d = takeDigits(s, 2, false)) || !takeText(s, " ") || !takeTime(s, hour, minute, second)
            || !takeText(s, " ") || !(y = takeDigits(s, 4)) || !s.empty())
            return std::nullopt;
        day = *d, month = *m, year = *y;
    }
    if (day < 1 || day > 31)
        return std::nullopt;
    // The 64-bit day count keeps the product from overflowing. 1994-11-06 08:49:37 is day 9075, so
    // 784080000 + 31777 gives 784111777.
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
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
        // Both digits must be present, so "a%4" is refused before anything past the end is read.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        // An escaped NUL is refused because it would cut the text short wherever it is used as a C
        // string.
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits, so decoded text is not decoded again: "%2541" becomes "%41".
        i += 2;
    }
    return out;
}
