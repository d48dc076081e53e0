// What a file's extension says about it to a player: MIME type, DIDL-Lite class, DLNA transfer facts.
#pragma once

#include <string>
#include <string_view>

enum class MediaKind { Video, Audio, Image, Subtitle, Other };

struct MediaType {
    const char* mime;      // Content-Type and the protocolInfo's third field
    const char* upnpClass; // DIDL-Lite upnp:class
    MediaKind kind;
};

// Looks the extension up without regard to case; unknown extensions (and
// names without one) are application/octet-stream of class object.item.
const MediaType& MediaTypeOf(std::string_view fileName);

// A subtitle file that goes with the video of the same base name: its type,
// and the name Samsung's sec:CaptionInfoEx gives the format ("srt").
struct SubtitleType {
    MediaType type;
    const char* captionType;
};
// The subtitle type of a .srt, .ass, .ssa, .vtt or .sub name (any case), or
// nullptr. `rank` (optional) tells the preference among them, lower first:
// players take SubRip most widely.
const SubtitleType* SubtitleTypeOf(std::string_view fileName, int* rank = nullptr);

// The DLNA fourth field for a file served whole or in byte ranges: what
// protocolInfo and the contentFeatures.dlna.org header both carry. Pictures
// and subtitles are transferred interactively, everything else as a stream; either may
// also go in the background.
std::string DlnaFeatures(const MediaType& type);
// The same led by "DLNA.ORG_PN=PROFILE;" when `profile` is not empty.
std::string DlnaFeatures(const MediaType& type, std::string_view profile);
// The transferMode.dlna.org a reply carries: "Interactive" for pictures,
// "Streaming" for the rest, matching DlnaFeatures().
const char* TransferMode(const MediaType& type);

// The DLNA fourth field of a file's art, as the tree offers it and the art's
// replies carry it: a JPEG_TN thumbnail made from the file (converted), sent
// whole (no byte seeks), interactively.
inline constexpr const char* kThumbnailFeatures
    = "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

// "http-get:*:MIME:FEATURES"
std::string ProtocolInfo(const MediaType& type);
// The same for a file served as `mime` under a DLNA profile (none when empty).
std::string ProtocolInfo(const MediaType& type, std::string_view mime, std::string_view profile);

// The MIME type a file of the DLNA profile is served as ("video/mpeg" for
// MPEG_TS_SD_EU_ISO), or nullptr for a profile that cannot be offered:
// LPCM names raw 16-bit samples (audio/L16), which a WAV file is not, so a
// WAV file keeps audio/wav and names no profile.
const char* DlnaProfileMime(std::string_view profile);
