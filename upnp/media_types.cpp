// The extension table behind MIME types and DIDL-Lite classes, and the DLNA transfer facts of each kind.
#include "upnp/media_types.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

// Sorts file names into media types by their last extension and builds the DLNA strings that
// describe them. MediaTypeOf and SubtitleTypeOf search two constant tables and hand back entries
// that live as long as the program, so callers never free them. The resulting MediaType then feeds
// TransferMode, DlnaFeatures and ProtocolInfo, which take their streaming or interactive choice
// from one shared test. DlnaProfileMime works apart from the tables, from the prefix and suffix of
// a profile name.
constexpr MediaType video(const char* mime)
{
    return {mime, "object.item.videoItem", MediaKind::Video};
}
constexpr MediaType music(const char* mime)
{
    return {mime, "object.item.audioItem.musicTrack", MediaKind::Audio};
}
constexpr MediaType photo(const char* mime)
{
    return {mime, "object.item.imageItem.photo", MediaKind::Image};
}

struct Extension {
    const char* extension; // lower case, without the dot
    MediaType type;
};

// Extensions here must be lower case, since sameIgnoringCase folds only the file name's side: an
// entry "MP4" would never match. Subtitle extensions are not listed, so MediaTypeOf gives kOther
// for "film.srt".
constexpr std::array kExtensions = {
    Extension{"avi", video("video/x-msvideo")},
    Extension{"mkv", video("video/x-matroska")},
    Extension{"mp4", video("video/mp4")},
    Extension{"m4v", video("video/mp4")},
    Extension{"mov", video("video/quicktime")},
    Extension{"webm", video("video/webm")},
    Extension{"mpg", video("video/mpeg")},
    Extension{"mpeg", video("video/mpeg")},
    Extension{"ts", video("video/mp2t")},
    Extension{"m2ts", video("video/mp2t")},
    Extension{"wmv", video("video/x-ms-wmv")},
    Extension{"flv", video("video/x-flv")},
    Extension{"ogv", video("video/ogg")},
    Extension{"3gp", video("video/3gpp")},
    Extension{"mp3", music("audio/mpeg")},
    Extension{"m4a", music("audio/mp4")},
    Extension{"aac", music("audio/aac")},
    Extension{"flac", music("audio/flac")},
    Extension{"ogg", music("audio/ogg")},
    Extension{"opus", music("audio/ogg")},
    Extension{"wav", music("audio/wav")},
    Extension{"wma", music("audio/x-ms-wma")},
    Extension{"jpg", photo("image/jpeg")},
    Extension{"jpeg", photo("image/jpeg")},
    Extension{"png", photo("image/png")},
    Extension{"gif", photo("image/gif")},
    Extension{"bmp", photo("image/bmp")},
    Extension{"webp", photo("image/webp")},
};

// The order is the preference: an entry's index becomes the rank SubtitleTypeOf reports, from 0
// for srt to 4 for sub. Moving a row changes which subtitle ranks first.
constexpr std::array kSubtitles = {
    std::pair{"srt", SubtitleType{{"text/srt", "object.item.textItem", MediaKind::Subtitle}, "srt"}},
    std::pair{"ass", SubtitleType{{"text/x-ass", "object.item.textItem", MediaKind::Subtitle}, "ass"}},
    std::pair{"ssa", SubtitleType{{"text/x-ssa", "object.item.textItem", MediaKind::Subtitle}, "ssa"}},
    std::pair{"vtt", SubtitleType{{"text/vtt", "object.item.textItem", MediaKind::Subtitle}, "vtt"}},
    std::pair{"sub", SubtitleType{{"text/x-sub", "object.item.textItem", MediaKind::Subtitle}, "sub"}},
};

constexpr MediaType kOther{"application/octet-stream", "object.item", MediaKind::Other};

bool sameIgnoringCase(std::string_view a, const char* lower)
{
    // Equal lengths keep lower[i] within its string in the loop below.
    if (a.size() != std::strlen(lower))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

const MediaType& MediaTypeOf(std::string_view fileName)
{
    const std::size_t dot = fileName.rfind('.');
    // A leading dot starts a hidden name, not an extension, so ".mp3" is kOther. "clip." gets past
    // this test with an empty extension, which matches no entry.
    if (dot == std::string_view::npos || dot == 0)
        return kOther;
    const std::string_view extension = fileName.substr(dot + 1);
    for (const Extension& e : kExtensions) {
        if (sameIgnoringCase(extension, e.extension))
            return e.type;
    }
    return kOther;
}

const SubtitleType* SubtitleTypeOf(std::string_view fileName, int* rank)
{
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return nullptr;
    for (std::size_t i = 0; i < kSubtitles.size(); ++i) {
        if (sameIgnoringCase(fileName.substr(dot + 1), kSubtitles[i].first)) {
            // Written only on a match; when nullptr is returned the caller's rank keeps its old
            // value.
            if (rank)
                *rank = static_cast<int>(i);
            return &kSubtitles[i].second;
        }
    }
    return nullptr;
}

namespace {

// Both the transfer mode and the flags depend on this test, which keeps them in agreement. A new
// MediaKind counts as streaming unless it is added here.
bool interactive(const MediaType& type)
{
    return type.kind == MediaKind::Image || type.kind == MediaKind::Subtitle;
}

} // namespace

const char* TransferMode(const MediaType& type)
{
    return interactive(type) ? "Interactive" : "Streaming";
}

std::string DlnaFeatures(const MediaType& type)
{
    // OP=01: byte seeks; CI=0: not transcoded. FLAGS: DLNA 1.5, connection
    // stall and background transfers, with streaming for audio and video
    // (and anything else a player may take as a stream), interactive for
    // pictures and subtitles. No DLNA.ORG_PN: the extension does not tell a
    // profile (a profile bounds resolutions and bit rates only the streams tell).
    const char* flags = interactive(type) ? "00F00000000000000000000000000000" : "01700000000000000000000000000000";
    return std::string("DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=") + flags;
}

std::string DlnaFeatures(const MediaType& type, std::string_view profile)
{
    // Without this return an empty profile would produce a bare "DLNA.ORG_PN=;".
    if (profile.empty())
        return DlnaFeatures(type);
    std::string features = "DLNA.ORG_PN=";
    features += profile;
    features += ';';
    return features + DlnaFeatures(type);
}

std::string ProtocolInfo(const MediaType& type)
{
    return std::string("http-get:*:") + type.mime + ":" + DlnaFeatures(type);
}

// The `mime` argument takes the place of type.mime; `type` only decides the flags.
std::string ProtocolInfo(const MediaType& type, std::string_view mime, std::string_view profile)
{
    std::string info = "http-get:*:";
    info += mime;
    info += ':';
    return info + DlnaFeatures(type, profile);
}

const char* DlnaProfileMime(std::string_view profile)
{
    // Transport streams: 188-byte packets (_ISO) are MPEG's own type, 192-byte
    // ones DLNA's.
    const bool transport = profile.starts_with("MPEG_TS_") || profile.starts_with("AVC_TS_");
    // MPEG_TS_SD_EU_ISO gives video/mpeg, MPEG_TS_SD_EU the DLNA type.
    if (transport)
        return profile.ends_with("_ISO") ? "video/mpeg" : "video/vnd.dlna.mpeg-tts";
    static constexpr struct {
        std::string_view prefix;
        const char* mime;
    } kByPrefix[] = {
        {"MPEG_PS_", "video/mpeg"}, {"MPEG1", "video/mpeg"},      {"AVC_MP4_", "video/mp4"},
        {"MP3", "audio/mpeg"},      {"AAC_ADTS", "audio/vnd.dlna.adts"}, {"AAC_MULT5_ADTS", "audio/vnd.dlna.adts"},
        {"AAC_", "audio/mp4"},      {"AC3", "audio/vnd.dolby.dd-raw"}, {"JPEG_", "image/jpeg"},
        {"PNG_", "image/png"},
    };
    // The first matching prefix wins, so the longer AAC prefixes must stay ahead of "AAC_":
    // otherwise AAC_ADTS_320 would come out as audio/mp4. The comparison is case-sensitive, and a
    // name such as LPCM matches nothing and ends in nullptr.
    for (const auto& entry : kByPrefix) {
        if (profile.starts_with(entry.prefix))
            return entry.mime;
    }
    return nullptr;
}
