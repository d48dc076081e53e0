// The extension table behind MIME types, DIDL-Lite classes and DLNA profiles.
#include "upnp/media_types.h"

#include <array>
#include <cstring>

namespace {

constexpr const char* kVideo = "object.item.videoItem";
constexpr const char* kMusic = "object.item.audioItem.musicTrack";
constexpr const char* kPhoto = "object.item.imageItem.photo";

struct Extension {
    const char* extension; // lower case, without the dot
    MediaType type;
};

constexpr std::array kExtensions = {
    Extension{"avi", {"video/x-msvideo", kVideo, nullptr}},
    Extension{"mkv", {"video/x-matroska", kVideo, nullptr}},
    Extension{"mp4", {"video/mp4", kVideo, nullptr}},
    Extension{"m4v", {"video/mp4", kVideo, nullptr}},
    Extension{"mov", {"video/quicktime", kVideo, nullptr}},
    Extension{"webm", {"video/webm", kVideo, nullptr}},
    Extension{"mpg", {"video/mpeg", kVideo, "MPEG_PS_PAL"}},
    Extension{"mpeg", {"video/mpeg", kVideo, "MPEG_PS_PAL"}},
    Extension{"ts", {"video/mp2t", kVideo, "MPEG_TS_SD_EU_ISO"}},
    Extension{"m2ts", {"video/mp2t", kVideo, nullptr}},
    Extension{"wmv", {"video/x-ms-wmv", kVideo, "WMVMED_BASE"}},
    Extension{"flv", {"video/x-flv", kVideo, nullptr}},
    Extension{"ogv", {"video/ogg", kVideo, nullptr}},
    Extension{"3gp", {"video/3gpp", kVideo, nullptr}},
    Extension{"mp3", {"audio/mpeg", kMusic, "MP3"}},
    Extension{"m4a", {"audio/mp4", kMusic, "AAC_ISO_320"}},
    Extension{"aac", {"audio/aac", kMusic, "AAC_ADTS_320"}},
    Extension{"flac", {"audio/flac", kMusic, nullptr}},
    Extension{"ogg", {"audio/ogg", kMusic, nullptr}},
    Extension{"opus", {"audio/ogg", kMusic, nullptr}},
    Extension{"wav", {"audio/wav", kMusic, "WAV"}},
    Extension{"wma", {"audio/x-ms-wma", kMusic, "WMABASE"}},
    Extension{"jpg", {"image/jpeg", kPhoto, "JPEG_LRG"}},
    Extension{"jpeg", {"image/jpeg", kPhoto, "JPEG_LRG"}},
    Extension{"png", {"image/png", kPhoto, "PNG_LRG"}},
    Extension{"gif", {"image/gif", kPhoto, nullptr}},
    Extension{"bmp", {"image/bmp", kPhoto, nullptr}},
    Extension{"webp", {"image/webp", kPhoto, nullptr}},
};

constexpr MediaType kOther{"application/octet-stream", "object.item", nullptr};

bool sameIgnoringCase(std::string_view a, const char* lower)
{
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
    if (dot == std::string_view::npos || dot == 0)
        return kOther;
    const std::string_view extension = fileName.substr(dot + 1);
    for (const Extension& e : kExtensions) {
        if (sameIgnoringCase(extension, e.extension))
            return e.type;
    }
    return kOther;
}

std::string DlnaFeatures(const MediaType& type)
{
    // OP=01: byte seeks; CI=0: not transcoded; FLAGS: streaming, interactive
    // and background modes, DLNA 1.5.
    std::string features;
    if (type.dlnaProfile != nullptr)
        features = std::string("DLNA.ORG_PN=") + type.dlnaProfile + ";";
    features += "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    return features;
}

std::string ProtocolInfo(const MediaType& type)
{
    return std::string("http-get:*:") + type.mime + ":" + DlnaFeatures(type);
}
