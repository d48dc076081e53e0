// What a file's extension says about it to a player: MIME type, DIDL-Lite class, DLNA transfer facts.
#pragma once

#include <string>
#include <string_view>

enum class MediaKind { Video, Audio, Image, Other };

struct MediaType {
    const char* mime;      // Content-Type and the protocolInfo's third field
    const char* upnpClass; // DIDL-Lite upnp:class
    MediaKind kind;
};

// Looks the extension up without regard to case; unknown extensions (and
// names without one) are application/octet-stream of class object.item.
const MediaType& MediaTypeOf(std::string_view fileName);

// The DLNA fourth field for a file served whole or in byte ranges: what
// protocolInfo and the contentFeatures.dlna.org header both carry. Pictures
// are transferred interactively, everything else as a stream; either may
// also go in the background.
std::string DlnaFeatures(const MediaType& type);
// The transferMode.dlna.org a reply carries: "Interactive" for pictures,
// "Streaming" for the rest, matching DlnaFeatures().
const char* TransferMode(const MediaType& type);

// "http-get:*:MIME:FEATURES"
std::string ProtocolInfo(const MediaType& type);
