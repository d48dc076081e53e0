// Request lines, headers, byte ranges and percent escapes as the media responder reads them.
#include "upnp/http_request.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Feeds the media responder's text parsers without a socket: range headers, request lines, header
// lines, whole heads, HTTP dates and percent escapes go in as strings, and the parsed result or
// the refusal is compared. Tables of rows drive the larger tests, with SCOPED_TRACE naming the row
// that failed. ParseHeaderLine adds to the request it is given and HttpHeadReader gathers a head
// line by line, so for those two the order of calls matters. The local readHead plays the
// responder's part for the reader, cutting a string at its line feeds until the head is refused or
// complete.
TEST(HttpRange, SingleRangesAgainstAHundredByteFile)
{
    const struct {
        const char* name;
        std::optional<std::string> header;
        ByteRange::Kind kind;
        std::int64_t first, last;
    } cases[] = {
        {"absent", std::nullopt, ByteRange::Whole, 0, 0},
        {"first byte", "bytes=0-0", ByteRange::Part, 0, 0},
        {"middle", "bytes=10-19", ByteRange::Part, 10, 19},
        {"last byte", "bytes=99-99", ByteRange::Part, 99, 99},
        {"open end", "bytes=90-", ByteRange::Part, 90, 99},
        {"end past size", "bytes=50-1000", ByteRange::Part, 50, 99},
        {"suffix", "bytes=-10", ByteRange::Part, 90, 99},
        {"suffix longer than file", "bytes=-500", ByteRange::Part, 0, 99},
        {"spaces and case", " Bytes=5 - 6 ", ByteRange::Part, 5, 6},
        {"start at size", "bytes=100-", ByteRange::Unsatisfiable, 0, 0},
        {"start past size", "bytes=200-300", ByteRange::Unsatisfiable, 0, 0},
        {"empty suffix", "bytes=-0", ByteRange::Unsatisfiable, 0, 0},
        {"reversed", "bytes=20-10", ByteRange::Whole, 0, 0},
        {"several ranges", "bytes=0-1,5-6", ByteRange::Whole, 0, 0},
        {"other unit", "items=0-1", ByteRange::Whole, 0, 0},
        {"no dash", "bytes=5", ByteRange::Whole, 0, 0},
        {"not a number", "bytes=a-b", ByteRange::Whole, 0, 0},
        {"negative", "bytes=--5", ByteRange::Whole, 0, 0},
        {"huge", "bytes=99999999999999999999-", ByteRange::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent header must reach the parser as nullopt, not as an empty string. The view
        // borrows the row's own string, which outlives the call.
        const ByteRange range = ParseRange(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, 100);
        EXPECT_EQ(range.kind, c.kind);
        // The zeros in the Whole and Unsatisfiable rows are fillers, so the bounds are compared
        // for Part alone. Both ends are inclusive: "bytes=-10" of 100 bytes is 90 to 99.
        if (c.kind == ByteRange::Part) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
    }
    // An empty file has no last five bytes to give, so the suffix is unsatisfiable here, while
    // "bytes=-500" against 100 bytes is cut down to the whole file as a part.
    EXPECT_EQ(ParseRange("bytes=-5", 0).kind, ByteRange::Unsatisfiable);
    EXPECT_EQ(ParseRange("bytes=0-", 0).kind, ByteRange::Unsatisfiable);
}

// The line must be exactly method, target and version with one space between them. A doubled
// space, a fourth word, a colon in the method or a major version other than 1 leaves no request at
// all.
TEST(HttpRequestLine, AcceptsHttp1AndRejectsTheRest)
{
    const struct {
        const char* line;
        bool ok;
        int minor;
    } cases[] = {
        {"GET /media/1/a.avi HTTP/1.1", true, 1},
        {"HEAD / HTTP/1.0", true, 0},
        {"GET /a HTTP/2.0", false, 0},
        {"GET  /a HTTP/1.1", false, 0},
        {"GET /a", false, 0},
        {"GET /a HTTP/1.1 extra", false, 0},
        {"G:T /a HTTP/1.1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto request = ParseRequestLine(c.line);
        // A fatal check, because the next step dereferences the result: a row wrongly refused must
        // end the test before that.
        ASSERT_EQ(request.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(request->minorVersion, c.minor);
        }
    }
}

TEST(HttpRequestLine, HeadersAndKeepAlive)
{
    // HTTP/1.1 keeps the connection open unless told otherwise; the 1.0 request further down
    // starts from the opposite default.
    auto request = *ParseRequestLine("GET / HTTP/1.1");
    EXPECT_TRUE(request.keepAlive());
    // The name is given in lower case and the value with spaces around it, yet the lookup of
    // "Range" below yields "bytes=1-2": names match in any case and values are trimmed.
    EXPECT_TRUE(ParseHeaderLine("range:  bytes=1-2 ", request));
    EXPECT_FALSE(ParseHeaderLine("no colon here", request));
    // A space inside a header name is refused, just as a missing colon is, and the caller learns
    // of it through the false return.
    EXPECT_FALSE(ParseHeaderLine("bad name: x", request));
    EXPECT_EQ(request.header("Range"), "bytes=1-2");
    EXPECT_FALSE(request.header("Host"));
    // The option is matched in any case, so "Close" overrides the 1.1 default on the same request
    // object that said true before.
    EXPECT_TRUE(ParseHeaderLine("Connection: Close", request));
    EXPECT_FALSE(request.keepAlive());

    auto old = *ParseRequestLine("GET / HTTP/1.0");
    EXPECT_FALSE(old.keepAlive());
    EXPECT_TRUE(ParseHeaderLine("Connection: keep-alive", old));
    EXPECT_TRUE(old.keepAlive());
}

// Feeds `head` to a reader line by line as the responder does, holding each
// line to the reader's limit: the status it refuses with, or 0 for a head
// taken whole.
int readHead(const std::string& head, HttpHeadReader& reader)
{
    std::size_t at = 0;
    for (;;) {
        const std::size_t lf = head.find('\n', at);
        // The line feed is left out of the length but a CR before it is counted. A request line
        // exactly at its limit therefore measures one byte more here, and lineLimit() has to leave
        // room for it.
        const std::size_t length = (lf == std::string::npos ? head.size() : lf) - at;
        HttpHeadReader::Step step;
        // The limit is asked for again before each line, since it may differ between the request
        // line and the headers. It is tested before the missing line feed, so an endless line is
        // refused as too long and not reported as cut short.
        if (length > reader.lineLimit())
            step = reader.overflow();
        else if (lf == std::string::npos)
            return -1; // the head ended early
        else
            step = reader.take(std::string_view(head).substr(at, length));
        if (step == HttpHeadReader::Step::Refused)
            return reader.refusal().status;
        if (step == HttpHeadReader::Step::Done)
            return 0;
        // If the text is used up before the blank line, the next round finds no line feed and an
        // empty rest, and gives -1, which no row expects.
        at = lf + 1;
    }
}

TEST(HttpHead, LimitsAndFramingRules)
{
    const std::string get = "GET /media/0/a.avi HTTP/1.1\r\n";
    const std::string host = "Host: x\r\n";
    // Names repeat after ten lines (X-0 to X-9), so the limits are shown to count lines and not
    // distinct names. Each line is five bytes plus the value, without its CR LF.
    auto headers = [](std::size_t count, std::size_t valueBytes) {
        std::string lines;
        for (std::size_t i = 0; i < count; ++i)
            lines += "X-" + std::to_string(i % 10) + ": " + std::string(valueBytes, 'v') + "\r\n";
        return lines;
    };
    // "X-0: " is five bytes: lines of `n` bytes in all.
    auto headerBytes = [&](std::size_t count, std::size_t each) { return headers(count, each - 5); };
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, so filling up with the limit less 14 makes a line
    // of exactly the limit; one more byte must give 414.
    const std::string longTarget = "GET /" + std::string(kHttpRequestLineLimit - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(longTarget.size(), kHttpRequestLineLimit);
    // Host counts as a header line too, which is why the row at the limit adds one line fewer than
    // kHttpHeaderLinesLimit. The NUL row passes an explicit length, as a plain C string would end
    // at the NUL.
    const struct {
        const char* name;
        std::string head;
        int status; // 0: taken
    } cases[] = {
        {"plain", get + host + "\r\n", 0},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 0},
        {"blank lines first", "\r\n\r\n" + get + host + "\r\n", 0},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"no Host", get + "\r\n", 400},
        {"two Hosts", get + host + host + "\r\n", 400},
        {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\n" + host + host + "\r\n", 400},
        {"Content-Length 0", get + host + "Content-Length: 0\r\n\r\n", 0},
        {"a body", get + host + "Content-Length: 5\r\n\r\n", 400},
        {"two lengths", get + host + "Content-Length: 0\r\nContent-Length: 30\r\n\r\n", 400},
        {"two equal lengths", get + host + "Content-Length: 0\r\ncontent-length: 0\r\n\r\n", 400},
        {"length list", get + host + "Content-Length: 0, 0\r\n\r\n", 400},
        {"signed length", get + host + "Content-Length: +0\r\n\r\n", 400},
        {"chunked", get + host + "Transfer-Encoding: chunked\r\n\r\n", 400},
        {"bad request line", "NONSENSE\r\n\r\n", 400},
        {"folded header", get + host + "X-A: 1\r\n  2\r\n\r\n", 400},
        {"space before colon", get + host + "X-A : 1\r\n\r\n", 400},
        {"NUL in a value", get + host + std::string("X-A: a\0b\r\n\r\n", 13), 400},
        {"bare CR in a value", get + host + "X-A: a\rb\r\n\r\n", 400},
        {"request line at its limit", longTarget + "\r\n" + host + "\r\n", 0},
        {"request line over it", longTarget + "a\r\n" + host + "\r\n", 414},
        {"request line far over it", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"100 header lines", get + host + headers(kHttpHeaderLinesLimit - 1, 1) + "\r\n", 0},
        {"101 header lines", get + host + headers(kHttpHeaderLinesLimit, 1) + "\r\n", 431},
        {"header bytes over the limit", get + host + headerBytes(16, 1024) + "\r\n", 431},
        {"one header line over the limit", get + host + headerBytes(1, kHttpHeaderBytesLimit) + "\r\n", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reader keeps what it has read and its refusal, so each row needs a new one.
        HttpHeadReader reader;
        EXPECT_EQ(readHead(c.head, reader), c.status);
    }

    // The limit counts header bytes, not the lines' CR LF.
    HttpHeadReader full;
    // "Host: " is 6 bytes, so this line is the limit less 1024. The 1024-byte line after it lands
    // exactly on the limit, and the 1025-byte one passes it by a single byte.
    const std::string atLimit = "Host: " + std::string(kHttpHeaderBytesLimit - 6 - 1024, 'h') + "\r\n";
    EXPECT_EQ(readHead(get + atLimit + headerBytes(1, 1024) + "\r\n", full), 0);
    // Host and the one X-0 line: both were kept, not merely let through.
    EXPECT_EQ(full.request().headers.size(), 2u);
    HttpHeadReader over;
    EXPECT_EQ(readHead(get + atLimit + headerBytes(1, 1025) + "\r\n", over), 431);
}

// The obsolete forms carry a two-digit year or a day padded with a space, and must give the same
// second as the current form. Another zone name, a one-digit day, an unknown month, hour 25 or
// missing seconds gives no date.
TEST(HttpDate, TheThreeFormsAndNothingElse)
{
    constexpr std::int64_t kSunday = 784111777; // 1994-11-06 08:49:37 UTC
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kSunday},
        {" Sun, 06 Nov 1994 08:49:37 GMT ", kSunday},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kSunday},
        {"Sun Nov  6 08:49:37 1994", kSunday},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 26 Dec 2026 08:03:19 GMT", 1798272199},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing optionals keeps the epoch, a valid 0, apart from a text that is no date.
        EXPECT_EQ(ParseHttpDate(c.text), c.seconds);
    }
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes)
{
    EXPECT_EQ(PercentDecode("a%20b%2fc"), "a b/c");
    // Escapes become raw bytes, here the two UTF-8 bytes of one letter; they are not turned into a
    // character.
    EXPECT_EQ(PercentDecode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(PercentDecode("plain.avi"), "plain.avi");
    // An escape needs two hex digits, a doubled percent sign is no way to write one, and an
    // encoded NUL is refused although its digits are valid.
    for (const char* bad : {"%", "%2", "%zz", "a%00b", "%%"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(PercentDecode(bad));
    }
}

} // namespace
