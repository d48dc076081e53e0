// The reply to a media request decided from the request and the file's facts alone.
#include "upnp/media_reply.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "upnp/http_request.h"
#include "upnp/media_types.h"

namespace {

// One entity tag from the front of `s`: its opaque part (quotes included)
// and whether it is weak; nullopt when `s` does not start with one.
struct EntityTagText {
    std::string_view opaque;
    bool weak = false;
};
std::optional<EntityTagText> takeTag(std::string_view& s)
{
    EntityTagText tag;
    if (s.starts_with("W/")) {
        tag.weak = true;
        s.remove_prefix(2);
    }
    if (s.empty() || s.front() != '"')
        return std::nullopt;
    const std::size_t close = s.find('"', 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    tag.opaque = s.substr(0, close + 1);
    s.remove_prefix(close + 1);
    return tag;
}

// Whether an If-Match or If-None-Match value ("*", or entity tags separated
// by commas) names `current`, a strong tag. The strong comparison needs both
// tags strong; the weak one looks at the opaque parts only. A value that is
// not a list of tags names nothing.
bool listNames(std::string_view list, const std::string& current, bool strong)
{
    list = TrimSpaces(list);
    if (list == "*")
        return true;
    bool named = false;
    for (;;) {
        while (!list.empty() && (list.front() == ',' || list.front() == ' ' || list.front() == '\t'))
            list.remove_prefix(1);
        if (list.empty())
            return named;
        const auto tag = takeTag(list);
        if (!tag)
            return false;
        named = named || (tag->opaque == current && !(strong && tag->weak));
    }
}

// If-Range: an entity tag compared strongly, or a date that must be the
// Last-Modified exactly.
bool ifRangeHolds(std::string_view value, const std::string& current, std::int64_t modified)
{
    value = TrimSpaces(value);
    if (value.starts_with("\"") || value.starts_with("W/")) {
        const auto tag = takeTag(value);
        return tag && value.empty() && !tag->weak && tag->opaque == current;
    }
    const auto date = ParseHttpDate(value);
    return date && *date == modified;
}

// Replies with a body of their own text; the connection is kept unless the
// request asked otherwise.
MediaReply textReply(const HttpRequest& request, int status, const char* reason)
{
    MediaReply decided;
    decided.reply = ErrorReply(status, reason);
    decided.reply.close = !request.keepAlive();
    return decided;
}

std::string validators(const FileFacts& file)
{
    return "ETag: " + EntityTag(file) + "\r\nLast-Modified: " + HttpDate(file.modified) + "\r\n";
}

} // namespace

bool ServesMethod(const HttpRequest& request)
{
    return request.method == "GET" || request.method == "HEAD";
}

std::string EntityTag(const FileFacts& file)
{
    char text[96];
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx-%llx-%llx\"", static_cast<unsigned long long>(file.device),
                  static_cast<unsigned long long>(file.inode), static_cast<unsigned long long>(file.size),
                  static_cast<unsigned long long>(file.modified), static_cast<unsigned long long>(file.changed));
    return text;
}

MediaReply DecideReply(const HttpRequest& request, const FileFacts* file)
{
    if (!ServesMethod(request)) {
        MediaReply decided = textReply(request, 405, "Method Not Allowed");
        decided.reply.headers += "Allow: GET, HEAD\r\n";
        return decided;
    }
    if (file == nullptr)
        return textReply(request, 404, "Not Found");
    if (request.header("TimeSeekRange.dlna.org"))
        return textReply(request, 406, "Not Acceptable");

    const std::string tag = EntityTag(*file);
    const auto ifMatch = request.header("If-Match");
    const auto ifUnmodifiedSince = ifMatch ? std::nullopt : request.header("If-Unmodified-Since");
    const auto unmodifiedSince = ifUnmodifiedSince ? ParseHttpDate(*ifUnmodifiedSince) : std::nullopt;
    if ((ifMatch && !listNames(*ifMatch, tag, true)) || (unmodifiedSince && file->modified > *unmodifiedSince)) {
        MediaReply decided = textReply(request, 412, "Precondition Failed");
        decided.reply.headers += validators(*file);
        return decided;
    }
    const auto ifNoneMatch = request.header("If-None-Match");
    const auto ifModifiedSince = ifNoneMatch ? std::nullopt : request.header("If-Modified-Since");
    const auto modifiedSince = ifModifiedSince ? ParseHttpDate(*ifModifiedSince) : std::nullopt;
    if ((ifNoneMatch && listNames(*ifNoneMatch, tag, false)) || (modifiedSince && file->modified <= *modifiedSince)) {
        MediaReply decided;
        decided.reply.status = 304;
        decided.reply.reason = "Not Modified";
        decided.reply.headers = validators(*file);
        decided.reply.close = !request.keepAlive();
        decided.body = MediaReply::Body::None;
        return decided;
    }

    auto rangeHeader = request.header("Range");
    if (const auto ifRange = request.header("If-Range"); rangeHeader && ifRange
                                                         && !ifRangeHolds(*ifRange, tag, file->modified))
        rangeHeader.reset();
    const ByteRange range = ParseRange(rangeHeader, file->size);

    MediaReply decided;
    HttpReply& reply = decided.reply;
    reply.close = !request.keepAlive();
    reply.headers = std::string("Content-Type: ") + (file->mime ? file->mime : file->type->mime) + "\r\n";
    reply.headers += "Accept-Ranges: bytes\r\n";
    reply.headers += std::string("transferMode.dlna.org: ") + TransferMode(*file->type) + "\r\n";
    reply.headers += "contentFeatures.dlna.org: " + DlnaFeatures(*file->type, file->dlnaProfile) + "\r\n";
    if (range.kind == ByteRange::Unsatisfiable) {
        reply.status = 416;
        reply.reason = "Range Not Satisfiable";
        reply.headers += "Content-Range: bytes */" + std::to_string(file->size) + "\r\n";
        reply.headers += validators(*file);
        return decided;
    }
    decided.body = MediaReply::Body::File;
    decided.count = file->size;
    if (range.kind == ByteRange::Part) {
        reply.status = 206;
        reply.reason = "Partial Content";
        decided.first = range.first;
        decided.count = range.last - range.first + 1;
        reply.headers += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last)
            + "/" + std::to_string(file->size) + "\r\n";
    }
    reply.headers += validators(*file);
    return decided;
}
