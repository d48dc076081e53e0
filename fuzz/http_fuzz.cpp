// Fuzzes the media port's request head reading and the reply decided for it:
// the bytes are read line by line as a connection reads them, and the head
// reader's and the decision's promises are checked on every outcome.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/http_reply.h"
#include "upnp/http_request.h"
#include "upnp/media_reply.h"
#include "upnp/media_types.h"

namespace {

// Feeds the input line by line to an HttpHeadReader until it refuses the head, accepts it, or the
// input runs out. A refusal needs only a permitted status; an accepted request has its parts
// checked and then goes to checkDecision for several file sizes. There DecideReply is asked about
// a file and about no file, and the body, status and byte range it chose must agree with each
// other. Every check that fails aborts through die().
[[noreturn]] void die(const char* why)
{
    std::fprintf(stderr, "http_fuzz: %s\n", why);
    std::abort();
}

void check(bool holds, const char* why)
{
    if (!holds)
        die(why);
}

// Checks the decision for one accepted request against a file of `size` bytes.
void checkDecision(const HttpRequest& request, std::int64_t size)
{
    // The media type follows the request's target and the size comes from the caller; the other
    // facts stay fixed.
    const FileFacts file{&MediaTypeOf(request.target), size, 0x801, 0x1234, 784111777, 784111777000000000, nullptr, {}};
    // The cast gives both list entries one type; a bare nullptr would leave the loop's list type
    // undeducible.
    for (const FileFacts* facts : {&file, static_cast<const FileFacts*>(nullptr)}) {
        const MediaReply decided = DecideReply(request, facts);
        const int status = decided.reply.status;
        check(status >= 200 && status < 600, "status out of range");
        check(decided.reply.close == !request.keepAlive(), "connection kept against the request");
        // A blank line here would end the head early and turn the remaining headers into body
        // bytes.
        check(decided.reply.headers.find("\r\n\r\n") == std::string::npos, "blank line inside the head");
        if (decided.body == MediaReply::Body::File) {
            check(facts != nullptr, "file body without a file");
            check(status == 200 || status == 206, "file body with another status");
            check(decided.first >= 0 && decided.count >= 0 && decided.first + decided.count <= size,
                  "byte range outside the file");
            // An empty file may be answered by a 200 with a count of 0, but a 206 must carry at
            // least one byte.
            check(status == 206 || (decided.first == 0 && decided.count == size), "200 without the whole file");
            check(status == 200 || decided.count > 0, "empty 206");
        }
        if (decided.body == MediaReply::Body::None)
            check(status == 304, "no body but not 304");
        if (facts == nullptr)
            check(status == 404 || status == 405, "an answer about no file");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    HttpHeadReader reader;
    std::size_t at = 0;
    HttpHeadReader::Step step = HttpHeadReader::Step::More;
    while (step == HttpHeadReader::Step::More) {
        const std::size_t lf = input.find('\n', at);
        const std::size_t length = (lf == std::string_view::npos ? input.size() : lf) - at;
        // The limit is tested before looking whether the line ended, so an overlong line is
        // refused even when its LF never comes.
        if (length > reader.lineLimit()) {
            step = reader.overflow();
            break;
        }
        if (lf == std::string_view::npos)
            return 0; // the connection would wait for more
        // The LF is left out but a CR stays in: for "GET / HTTP/1.1\r\n" the reader gets 15
        // characters and the next line starts at 16.
        step = reader.take(input.substr(at, length));
        at = lf + 1;
    }
    if (step == HttpHeadReader::Step::Refused) {
        const int status = reader.refusal().status;
        check(status == 400 || status == 414 || status == 431, "refused with another status");
        return 0;
    }

    HttpRequest& request = reader.request();
    check(!request.method.empty() && !request.target.empty(), "request without method or target");
    check(request.headers.size() <= kHttpHeaderLinesLimit, "more headers than the limit");
    std::size_t hosts = 0;
    for (const auto& [name, value] : request.headers) {
        check(!name.empty() && name.find_first_of(" \t:\r\n") == std::string::npos, "header name not a token");
        check(value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos,
              "CR, LF or NUL in a header value");
        // Setting bit 0x20 folds ASCII case, so "Host" and "HOST" both count.
        hosts += name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 's'
            && (name[3] | 0x20) == 't';
        // A date that reads is written back as the same instant.
        if (const auto date = ParseHttpDate(value); date && *date >= 0 && *date < 253402300800)
            check(ParseHttpDate(HttpDate(*date)) == date, "date does not read back");
    }
    // HTTP/1.0 may leave Host out, while later minor versions need exactly one.
    check(request.minorVersion == 0 ? hosts <= 1 : hosts == 1, "Host rule broken");

    // A target that does not decode is a valid outcome; one that does, such as from "%00", must
    // not yield a NUL.
    if (const auto decoded = PercentDecode(request.target))
        check(decoded->find('\0') == std::string::npos, "NUL in a decoded target");
    for (const std::int64_t fileSize : {0, 1, 1000})
        checkDecision(request, fileSize);
    return 0;
}
