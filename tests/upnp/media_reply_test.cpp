// The reply decision against HTTP's rules for methods, preconditions and ranges, and the DLNA headers by kind.
#include "upnp/media_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "upnp/http_request.h"
#include "upnp/media_types.h"

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kModified = 784111777;
// Checks the decision about a media reply apart from any file or connection. videoFile supplies
// the facts of a 1000-byte file, requestWith builds a request in memory, DecideReply turns the two
// into a status, headers and a byte span, and headerIn picks single headers out of the finished
// text. The two date constants are one moment as seconds and as HTTP text, so they have to be
// changed together. A null file pointer stands for a target that is not listed.
const char* const kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// The facts are fixed so that the entity tag can be written out in full below. Changing a number
// here changes that expected tag, and a new size also changes the spans expected of whole-file
// replies.
FileFacts videoFile()
{
    // The type is kept by address, so what MediaTypeOf returns has to outlive the facts. The
    // change time is the modification time in nanoseconds plus 5, which keeps the two values
    // distinct in the tag.
    return {&MediaTypeOf("a.avi"), 1000, 0x801, 0x1234, kModified, kModified * 1'000'000'000 + 5, nullptr, {}};
}

// Skips the parser, so the version stays at the default of HttpRequest and names keep the case
// given here. The headers are taken by value so that they can be moved into the request.
HttpRequest requestWith(const char* method, std::vector<std::pair<std::string, std::string>> headers)
{
    HttpRequest request;
    request.method = method;
    request.target = "/media/0/a.avi";
    request.headers = std::move(headers);
    return request;
}

// The value of one header in the decided head, or nullopt.
std::optional<std::string> headerIn(const HttpReply& reply, const std::string& name)
{
    // The colon and space belong to the search text, so a header whose name merely begins with
    // this one is not taken for it. The name must be given in the exact case the reply uses.
    const std::string start = name + ": ";
    // Steps from line to line by the CR LF that ends each one, the last included; the jump of two
    // bytes past `end` depends on it. The first header of that name wins.
    for (std::size_t at = 0; at < reply.headers.size();) {
        const std::size_t end = reply.headers.find("\r\n", at);
        const std::string line = reply.headers.substr(at, end - at);
        if (line.starts_with(start))
            return line.substr(start.size());
        at = end + 2;
    }
    return std::nullopt;
}

TEST(MediaReply, ValidatorsAreStrongAndChangeWithTheFile)
{
    const FileFacts file = videoFile();
    // The numbers appear in hex, joined by dashes: the size 1000 is 3e8 and the time 784111777 is
    // 2ebc98a1. There is no W/ in front, which makes the tag strong.
    EXPECT_EQ(EntityTag(file), "\"801-1234-3e8-2ebc98a1-ae1b981bc490a05\"");
    // Each copy differs from the original in one field alone, so a tag that left that field out
    // would come out equal and fail the loop.
    FileFacts grown = file;
    grown.size = 1001;
    FileFacts rewritten = file;
    rewritten.modified += 1;
    FileFacts replaced = file;
    replaced.inode += 1;
    FileFacts retagged = file; // rewritten in place, size and modification time kept
    retagged.changed += 1;
    for (const FileFacts& other : {grown, rewritten, replaced, retagged})
        EXPECT_NE(EntityTag(other), EntityTag(file));

    const MediaReply whole = DecideReply(requestWith("GET", {}), &file);
    EXPECT_EQ(headerIn(whole.reply, "ETag"), EntityTag(file));
    EXPECT_EQ(headerIn(whole.reply, "Last-Modified"), kModifiedText);
}

// The rows also fix the order of the checks: DELETE on an unlisted target is 405 and not 404, and
// a failed If-Match is 412 even where If-None-Match would have given 304.
TEST(MediaReply, StatusByMethodPreconditionAndRange)
{
    const FileFacts file = videoFile();
    const std::string tag = EntityTag(file);
    const std::string weakTag = "W/" + tag;
    // Well formed and close to the real tag, so a comparison that looked at the first parts alone
    // would wrongly match it.
    const std::string otherTag = "\"801-1234-3e8-0\"";
    // One second either side of the modification time, the smallest step an HTTP date can express.
    constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
    constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
    using Body = MediaReply::Body;
    const struct {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        bool found;
        int status;
        Body body;
        // A start and a length, not a start and an end: "bytes=500-503" is first 500, count 4.
        std::int64_t first, count;
    } cases[] = {
        {"whole file", "GET", {}, true, 200, Body::File, 0, 1000},
        {"HEAD decided as GET", "HEAD", {{"Range", "bytes=10-19"}}, true, 206, Body::File, 10, 10},
        {"other method", "POST", {}, true, 405, Body::Text, 0, 0},
        {"other method, nothing there", "DELETE", {}, false, 405, Body::Text, 0, 0},
        {"not listed", "GET", {}, false, 404, Body::Text, 0, 0},
        {"time seek", "GET", {{"TimeSeekRange.dlna.org", "npt=10.0-"}}, true, 406, Body::Text, 0, 0},
        {"range", "GET", {{"Range", "bytes=500-503"}}, true, 206, Body::File, 500, 4},
        {"range past the end", "GET", {{"Range", "bytes=1000-"}}, true, 416, Body::Text, 0, 0},
        // If-None-Match compares weakly and wins over If-Modified-Since.
        {"INM matches", "GET", {{"If-None-Match", tag}}, true, 304, Body::None, 0, 0},
        {"INM matches weakly", "GET", {{"If-None-Match", weakTag}}, true, 304, Body::None, 0, 0},
        {"INM in a list", "GET", {{"If-None-Match", otherTag + ", " + tag}}, true, 304, Body::None, 0, 0},
        {"INM star", "HEAD", {{"If-None-Match", "*"}}, true, 304, Body::None, 0, 0},
        {"INM other tag", "GET", {{"If-None-Match", otherTag}}, true, 200, Body::File, 0, 1000},
        {"INM other tag beats IMS", "GET", {{"If-None-Match", otherTag}, {"If-Modified-Since", kAfter}}, true, 200,
         Body::File, 0, 1000},
        {"INM malformed", "GET", {{"If-None-Match", "801-1234"}}, true, 200, Body::File, 0, 1000},
        {"IMS same second", "GET", {{"If-Modified-Since", kModifiedText}}, true, 304, Body::None, 0, 0},
        {"IMS later", "GET", {{"If-Modified-Since", kAfter}}, true, 304, Body::None, 0, 0},
        {"IMS earlier", "GET", {{"If-Modified-Since", kBefore}}, true, 200, Body::File, 0, 1000},
        {"IMS obsolete form", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, true, 304, Body::None,
         0, 0},
        {"IMS not a date", "GET", {{"If-Modified-Since", "yesterday"}}, true, 200, Body::File, 0, 1000},
        // If-Match compares strongly and comes before everything else.
        {"IM matches", "GET", {{"If-Match", tag}, {"Range", "bytes=0-0"}}, true, 206, Body::File, 0, 1},
        {"IM weak never matches", "GET", {{"If-Match", weakTag}}, true, 412, Body::Text, 0, 0},
        {"IM other tag beats INM", "GET", {{"If-Match", otherTag}, {"If-None-Match", tag}}, true, 412, Body::Text, 0,
         0},
        {"IM star", "GET", {{"If-Match", "*"}}, true, 200, Body::File, 0, 1000},
        {"IUS earlier", "GET", {{"If-Unmodified-Since", kBefore}}, true, 412, Body::Text, 0, 0},
        {"IUS same second", "GET", {{"If-Unmodified-Since", kModifiedText}}, true, 200, Body::File, 0, 1000},
        {"IUS ignored beside IM", "GET", {{"If-Match", tag}, {"If-Unmodified-Since", kBefore}}, true, 200,
         Body::File, 0, 1000},
        // If-Range: the range only while the validator is current.
        {"IR tag current", "GET", {{"Range", "bytes=10-19"}, {"If-Range", tag}}, true, 206, Body::File, 10, 10},
        {"IR tag old", "GET", {{"Range", "bytes=10-19"}, {"If-Range", otherTag}}, true, 200, Body::File, 0, 1000},
        {"IR weak tag", "GET", {{"Range", "bytes=10-19"}, {"If-Range", weakTag}}, true, 200, Body::File, 0, 1000},
        {"IR date exact", "GET", {{"Range", "bytes=10-19"}, {"If-Range", kModifiedText}}, true, 206, Body::File, 10,
         10},
        {"IR date later", "GET", {{"Range", "bytes=10-19"}, {"If-Range", kAfter}}, true, 200, Body::File, 0, 1000},
        {"IR old, range past the end", "GET", {{"Range", "bytes=5000-"}, {"If-Range", otherTag}}, true, 200,
         Body::File, 0, 1000},
        {"IR without Range", "GET", {{"If-Range", otherTag}}, true, 200, Body::File, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpRequest request = requestWith(c.method, c.headers);
        // The row with an old If-Range and a range past the end must give 200: a stale validator
        // drops the range before it is measured against the size, so no 416 arises.
        const MediaReply decided = DecideReply(request, c.found ? &file : nullptr);
        EXPECT_EQ(decided.reply.status, c.status);
        EXPECT_EQ(decided.body, c.body);
        // None of the rows asks to close, so even the refusals have to leave the connection open.
        EXPECT_FALSE(decided.reply.close);
        // Without a file body the span means nothing, so the zeros in those rows are not compared.
        if (c.body == Body::File) {
            EXPECT_EQ(decided.first, c.first);
            EXPECT_EQ(decided.count, c.count);
        }
        // Every reply about the file carries its validators.
        if (c.found && c.status != 405 && c.status != 406) {
            EXPECT_EQ(headerIn(decided.reply, "ETag"), tag);
        }
    }
}

TEST(MediaReply, HeadersOfEachReply)
{
    const FileFacts file = videoFile();
    // The last three of 1000 bytes start at 1000 - 3 = 997 and end at 999, the last valid
    // position.
    const MediaReply part = DecideReply(requestWith("GET", {{"Range", "bytes=-3"}}), &file);
    EXPECT_EQ(headerIn(part.reply, "Content-Range"), "bytes 997-999/1000");
    EXPECT_EQ(headerIn(part.reply, "Content-Type"), "video/x-msvideo");
    EXPECT_EQ(headerIn(part.reply, "Accept-Ranges"), "bytes");

    // Position 1000 is the first one past the end. The refusal names the size after a star, so
    // that a client can correct its range.
    const MediaReply unsatisfiable = DecideReply(requestWith("GET", {{"Range", "bytes=1000-"}}), &file);
    EXPECT_EQ(headerIn(unsatisfiable.reply, "Content-Range"), "bytes */1000");
    // The table above gives this status Body::Text, but the text itself is empty.
    EXPECT_TRUE(unsatisfiable.reply.body.empty());

    // A 304 carries the validators and no representation headers.
    const MediaReply notModified = DecideReply(requestWith("GET", {{"If-None-Match", "*"}}), &file);
    EXPECT_EQ(headerIn(notModified.reply, "Last-Modified"), kModifiedText);
    EXPECT_FALSE(headerIn(notModified.reply, "Content-Type"));

    // A 405 has to name the methods that do work.
    const MediaReply notAllowed = DecideReply(requestWith("PUT", {}), &file);
    EXPECT_EQ(headerIn(notAllowed.reply, "Allow"), "GET, HEAD");

    const MediaReply closing = DecideReply(requestWith("GET", {{"Connection", "close"}}), &file);
    EXPECT_TRUE(closing.reply.close);
    // The wish to close is honoured for a target that is not there as well, so it cannot depend on
    // the file.
    EXPECT_TRUE(DecideReply(requestWith("GET", {{"Connection", "close"}}), nullptr).reply.close);
}

TEST(MediaReply, TransferModeByKind)
{
    const struct {
        const char* name;
        const char* mode;
        const char* flags;
    } cases[] = {
        {"a.mkv", "Streaming", "DLNA.ORG_FLAGS=0170"},
        {"a.mp3", "Streaming", "DLNA.ORG_FLAGS=0170"},
        {"a.jpg", "Interactive", "DLNA.ORG_FLAGS=00F0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New facts for each row, with the type alone replaced; the size and times play no part in
        // these headers.
        FileFacts file = videoFile();
        file.type = &MediaTypeOf(c.name);
        // Whatever mode the player asks for.
        for (const char* asked : {"Streaming", "Interactive"}) {
            // The reply's mode follows the kind of file and not the request: a picture asked for
            // as "Streaming" still answers "Interactive".
            const MediaReply decided = DecideReply(requestWith("GET", {{"transferMode.dlna.org", asked}}), &file);
            EXPECT_EQ(headerIn(decided.reply, "transferMode.dlna.org"), c.mode);
            const auto features = headerIn(decided.reply, "contentFeatures.dlna.org");
            // Fatal, because the lines after it dereference the value.
            ASSERT_TRUE(features);
            // Finds just the leading digits of the flags, so the rest of the field is free to
            // change. The next check makes sure that no DLNA profile name is claimed.
            EXPECT_NE(features->find(c.flags), std::string::npos) << *features;
            EXPECT_EQ(features->find("DLNA.ORG_PN"), std::string::npos) << *features;
        }
    }
}

} // namespace
