// DIDL-Lite text: file-name bytes as XML text, the objects Browse lists, and the SOAP envelope around them.
#include "upnp/didl_lite.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "upnp/media_types.h"

namespace {

// Length of the UTF-8 sequence at `s[i]` if it is valid (shortest form, no
// surrogates, at most U+10FFFF), else 0.
std::size_t utf8Length(std::string_view s, std::size_t i, std::uint32_t& codePoint)
{
    // Widened as unsigned because plain char may be signed, and a byte such as 0xC3 would then
    // compare below 0x80 and pass for ASCII.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t length;
    std::uint32_t minimum;
    if (c < 0x80) {
        codePoint = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // The lead byte fixes the length and supplies the top bits; minimum is the smallest code
        // point that needs that many bytes.
        length = 2, minimum = 0x80, codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = c & 0x07;
    } else {
        // Bytes 0x80 to 0xBF only continue a sequence, and 0xF8 upwards never start one.
        return 0;
    }
    // Must come before the loop, which reads s[i + k] unchecked; a sequence cut off by the end of
    // the text counts as invalid.
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80, and F4 90 80 80 to 0x110000; both are
    // refused. codePoint has been written by then, so it means something only when the result is
    // not 0.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool validUtf8(std::string_view s)
{
    std::uint32_t ignored;
    // Empty text skips the loop and counts as valid.
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8Length(s, i, ignored);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void appendUtf8(std::string& out, std::uint32_t c)
{
    // Encodes without checking, so the caller must pass a real code point. U+FFFD takes the
    // three-byte branch and gives EF BF BD.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendEscaped(std::string& out, std::uint32_t c)
{
    // Both kinds of quote are escaped too, so the result can stand in an attribute value as well
    // as between tags.
    switch (c) {
    case '&': out += "&amp;"; return;
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    case '"': out += "&quot;"; return;
    case '\'': out += "&apos;"; return;
    default: break;
    }
    // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0 allows;
    // an escape byte 0x1B, for example, is replaced.
    const bool xmlChar = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
        || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    appendUtf8(out, xmlChar ? c : 0xFFFD);
}

void appendUnsigned(std::string& out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminating zero, hence the append by range.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace

std::string DidlDate(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[40];
    // strftime returns the length without the terminating zero, so the offset below is printed
    // over that zero and continues the same string.
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60; // minutes east of UTC
    // The sign is printed on its own and the rest worked out from the absolute value: -12600
    // seconds is -210 minutes and gives -03:30. An offset of -30 minutes would otherwise lose its
    // sign, its hours being 0.
    const long minutes = offset < 0 ? -offset : offset;
    std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text;
}

namespace {

// A date tag a player can read as dc:date: YYYY, YYYY-MM or YYYY-MM-DD,
// or the same leading a longer text ("2019-04-01T10:00:00").
std::optional<std::string> taggedDate(std::string_view tag)
{
    // Checks the length before reading, so a short tag simply fails the test.
    const auto digits = [&](std::size_t from, std::size_t count) {
        if (tag.size() < from + count)
            return false;
        for (std::size_t i = from; i < from + count; ++i) {
            if (tag[i] < '0' || tag[i] > '9')
                return false;
        }
        return true;
    };
    if (!digits(0, 4))
        return std::nullopt;
    // The length grows only while the next part is complete: "2019-4" gives "2019",
    // "2019-04-01T10:00:00" gives "2019-04-01", and "20190401" gives "2019" for want of a hyphen.
    std::size_t length = 4;
    if (tag.size() > 4 && tag[4] == '-' && digits(5, 2)) {
        length = 7;
        if (tag.size() > 7 && tag[7] == '-' && digits(8, 2))
            length = 10;
    }
    return std::string(tag.substr(0, length));
}

void appendElement(std::string& out, std::string_view name, std::string_view text)
{
    // A missing tag leaves out the whole element instead of writing an empty one.
    if (text.empty())
        return;
    out += '<';
    out += name;
    out += '>';
    out += XmlText(text);
    out += "</";
    out += name;
    out += '>';
}

void appendAttribute(std::string& out, std::string_view name, std::uint64_t value)
{
    out += ' ';
    out += name;
    out += "=\"";
    appendUnsigned(out, value);
    out += '"';
}

} // namespace

std::string ItemDate(const MediaItem& item)
{
    if (item.details) {
        if (auto tagged = taggedDate(item.details->media.tags.date))
            return *tagged;
    }
    return DidlDate(item.modified);
}

std::string DidlDuration(std::int64_t milliseconds)
{
    // A negative length would put a minus sign into several of the fields, so it is written as
    // zero.
    if (milliseconds < 0)
        milliseconds = 0;
    char text[48];
    // 3,725,042 ms gives 1:02:05.042. Hours are neither padded nor wrapped at 24.
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(milliseconds / 3'600'000),
                  static_cast<long long>(milliseconds / 60'000 % 60), static_cast<long long>(milliseconds / 1000 % 60),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

void AppendRootObject(std::string& out, std::size_t children)
{
    out += R"(<container id="0" parentID="-1" restricted="1" searchable="1" childCount=")";
    appendUnsigned(out, children);
    out += R"("><dc:title>Reelhouse</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>)";
}

void AppendContainerObject(std::string& out, const MediaContainer& container)
{
    out += R"(<container id=")";
    // The ids and the class are written unescaped and so must hold no markup characters; only the
    // title goes through XmlText.
    out += container.id;
    out += R"(" parentID=")";
    out += container.parentId;
    out += R"(" restricted="1" searchable="1" childCount=")";
    // Counts direct children only, subcontainers and items together.
    appendUnsigned(out, container.containers.size() + container.items.size());
    out += R"("><dc:title>)";
    out += XmlText(container.title);
    out += "</dc:title><upnp:class>";
    out += container.upnpClass;
    out += "</upnp:class></container>";
}

void MakeItemText(MediaItem& item, std::string_view parentId)
{
    std::string& head = item.didlHead;
    head = R"(<item id="i)";
    head += item.key;
    head += R"(" parentID=")";
    head += parentId;
    head += R"(" restricted="1"><dc:title>)";
    head += XmlText(item.title.empty() ? item.fileName : item.title);
    head += "</dc:title><upnp:class>";
    head += item.type->upnpClass;
    head += "</upnp:class><dc:date>";
    head += ItemDate(item);
    head += "</dc:date>";
    const MediaDetails* media = item.details ? &item.details->media : nullptr;
    if (media) {
        const MediaDetails::Tags& tags = media->tags;
        appendElement(head, "upnp:artist", tags.artist);
        // The album artist stands in here when there is no artist, but not in upnp:artist above.
        appendElement(head, "dc:creator", tags.artist.empty() ? tags.albumArtist : tags.artist);
        appendElement(head, "upnp:album", tags.album);
        appendElement(head, "upnp:genre", tags.genre);
        if (tags.trackNumber > 0)
            appendElement(head, "upnp:originalTrackNumber", std::to_string(tags.trackNumber));
    }
    head += "<res";
    appendAttribute(head, "size", static_cast<std::uint64_t>(item.size));
    if (media) {
        if (media->durationMs && media->kind != MediaDetails::Kind::Picture) {
            head += R"( duration=")";
            head += DidlDuration(*media->durationMs);
            head += '"';
        }
        if (media->video && media->video->width > 0 && media->video->height > 0) {
            head += R"( resolution=")";
            appendUnsigned(head, static_cast<std::uint64_t>(media->video->width));
            head += 'x';
            appendUnsigned(head, static_cast<std::uint64_t>(media->video->height));
            head += '"';
        }
        // UPnP's bitrate counts bytes per second.
        const std::int64_t bitRate = media->bitRate > 0 ? media->bitRate
            : media->audio && !media->video                ? media->audio->bitRate
                                                           : 0;
        // The rate is the file's own, or the audio stream's when there is no video, as that alone
        // would understate a film. 320000 bits gives 40000; below 8 the division would give 0, so
        // the attribute is left out.
        if (bitRate >= 8 && media->kind != MediaDetails::Kind::Picture)
            appendAttribute(head, "bitrate", static_cast<std::uint64_t>(bitRate / 8));
        if (media->audio) {
            if (media->audio->sampleRate > 0)
                appendAttribute(head, "sampleFrequency", static_cast<std::uint64_t>(media->audio->sampleRate));
            if (media->audio->channels > 0)
                appendAttribute(head, "nrAudioChannels", static_cast<std::uint64_t>(media->audio->channels));
            if (media->audio->bitsPerSample > 0)
                appendAttribute(head, "bitsPerSample", static_cast<std::uint64_t>(media->audio->bitsPerSample));
        }
    }
    head += R"( protocolInfo=")";
    head += ProtocolInfo(*item.type, item.mime ? item.mime : item.type->mime, item.dlnaProfile);
    // The head stops right where the URL begins: DidlWriter::item writes its base next, then the
    // tail.
    head += R"(">)";

    // After the file's res, the elements that hold the item's other URLs,
    // each origin marked for Browse to put in.
    std::string& tail = item.didlTail;
    // This first path carries no origin mark and is not counted in tailOrigins, because the writer
    // always puts a base between head and tail.
    tail = XmlText(MediaPath(item)) + "</res>";
    item.tailOrigins = 0;
    // Adds one element with its mark and counts it. The count must equal the marks in the tail,
    // since DidlWriter::item searches for exactly that many. The mark is added outside XmlText,
    // which could alter it.
    const auto linked = [&](std::string_view open, std::string_view typed, std::string_view opened,
                            const std::string& path, std::string_view close) {
        tail += open;
        tail += typed;
        tail += opened;
        tail += kOriginMark;
        tail += XmlText(path);
        tail += close;
        ++item.tailOrigins;
    };
    // A picture gets no album art element but still gets the thumbnail res below.
    if (item.art && item.type->kind != MediaKind::Image)
        linked(R"(<upnp:albumArtURI dlna:profileID="JPEG_TN">)", "", "", ArtPath(item), "</upnp:albumArtURI>");
    for (const Subtitle& subtitle : item.subtitles) {
        const std::string path = SubtitlePath(item, subtitle);
        linked(R"(<sec:CaptionInfoEx sec:type=")", subtitle.type->captionType, R"(">)", path, "</sec:CaptionInfoEx>");
        linked(R"(<res protocolInfo="http-get:*:)", subtitle.type->type.mime, R"(:*">)", path, "</res>");
    }
    if (item.art)
        linked(R"(<res protocolInfo="http-get:*:image/jpeg:)", kThumbnailFeatures, R"(">)", ArtPath(item), "</res>");
    tail += "</item>";
    // These append where didlHead and didlTail were assigned afresh, so a second call for the same
    // item would double its SOAP text.
    AppendEscapedMarkup(item.soapHead, item.didlHead);
    AppendEscapedMarkup(item.soapTail, item.didlTail);
}

std::string XmlText(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 8);
    // Decided for the text as a whole: one invalid byte makes every byte read as Latin-1. A lone
    // E9 becomes U+00E9, written as C3 A9.
    if (validUtf8(bytes)) {
        std::uint32_t c;
        for (std::size_t i = 0; i < bytes.size();) {
            // Never 0 here, as the text has just been validated, so the loop always advances.
            const std::size_t n = utf8Length(bytes, i, c);
            // The five characters with escapes are all single bytes, so longer sequences are
            // copied as they stand.
            if (n == 1)
                appendEscaped(out, c);
            else
                out.append(bytes.substr(i, n));
            i += n;
        }
    } else {
        // A Latin-1 byte's value is its code point; without the cast a negative char would turn
        // into a huge number.
        for (const char b : bytes)
            appendEscaped(out, static_cast<unsigned char>(b));
    }
    return out;
}

void AppendEscapedMarkup(std::string& out, std::string_view xml)
{
    // Copied a run at a time between the bytes that need escaping.
    std::size_t from = 0;
    // For a<b, the run "a" is copied at i = 1, then the escape, and from becomes 2; "b" follows
    // after the loop.
    for (std::size_t i = 0; i < xml.size(); ++i) {
        const char* escape;
        // Apostrophes from XmlText arrive as &apos; already, and only their ampersand is escaped
        // again.
        switch (xml[i]) {
        case '<': escape = "&lt;"; break;
        case '>': escape = "&gt;"; break;
        case '&': escape = "&amp;"; break;
        case '"': escape = "&quot;"; break;
        default: continue;
        }
        out.append(xml, from, i - from);
        out += escape;
        from = i + 1;
    }
    out.append(xml, from, xml.size() - from);
}

namespace {

std::string soapResponse(BrowseResult result, std::string_view action)
{
    static constexpr std::string_view kHead
        = R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
          R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)";
    std::string head;
    head += kHead;
    head += action;
    head += R"(Response xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><Result>)";
    // Moved into place within the text's own buffer, where it has room:
    // a fresh buffer of a large answer costs its size in page faults again.
    std::string out = std::move(result.didl);
    // The result's text goes in unescaped, so it must have been written for SOAP. The 320 bytes
    // cover the closing tags and three numbers of at most 20 digits, so the insert and appends
    // below need no further growth.
    out.reserve(out.size() + head.size() + 320);
    out.insert(0, head);
    out += "</Result><NumberReturned>";
    appendUnsigned(out, result.numberReturned);
    out += "</NumberReturned><TotalMatches>";
    appendUnsigned(out, result.totalMatches);
    out += "</TotalMatches><UpdateID>";
    appendUnsigned(out, result.updateId);
    out += "</UpdateID></u:";
    out += action;
    out += "Response></s:Body></s:Envelope>";
    return out;
}

} // namespace

std::string SoapBrowseResponse(BrowseResult result)
{
    return soapResponse(std::move(result), "Browse");
}

std::string SoapSearchResponse(BrowseResult result)
{
    return soapResponse(std::move(result), "Search");
}
