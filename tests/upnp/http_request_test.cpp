// Request lines, headers, byte ranges and percent escapes as the media responder reads them.
#include "upnp/http_request.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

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
        const ByteRange range = ParseRange(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, 100);
        EXPECT_EQ(range.kind, c.kind);
        if (c.kind == ByteRange::Part) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
    }
    EXPECT_EQ(ParseRange("bytes=-5", 0).kind, ByteRange::Unsatisfiable);
    EXPECT_EQ(ParseRange("bytes=0-", 0).kind, ByteRange::Unsatisfiable);
}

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
        ASSERT_EQ(request.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(request->minorVersion, c.minor);
        }
    }
}

TEST(HttpRequestLine, HeadersAndKeepAlive)
{
    auto request = *ParseRequestLine("GET / HTTP/1.1");
    EXPECT_TRUE(request.keepAlive());
    EXPECT_TRUE(ParseHeaderLine("range:  bytes=1-2 ", request));
    EXPECT_FALSE(ParseHeaderLine("no colon here", request));
    EXPECT_FALSE(ParseHeaderLine("bad name: x", request));
    EXPECT_EQ(request.header("Range"), "bytes=1-2");
    EXPECT_FALSE(request.header("Host"));
    EXPECT_TRUE(ParseHeaderLine("Connection: Close", request));
    EXPECT_FALSE(request.keepAlive());

    auto old = *ParseRequestLine("GET / HTTP/1.0");
    EXPECT_FALSE(old.keepAlive());
    EXPECT_TRUE(ParseHeaderLine("Connection: keep-alive", old));
    EXPECT_TRUE(old.keepAlive());
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes)
{
    EXPECT_EQ(PercentDecode("a%20b%2fc"), "a b/c");
    EXPECT_EQ(PercentDecode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(PercentDecode("plain.avi"), "plain.avi");
    for (const char* bad : {"%", "%2", "%zz", "a%00b", "%%"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(PercentDecode(bad));
    }
}

} // namespace
