// What a file's extension says about it to a player: MIME type, DIDL-Lite class, DLNA profile.
#pragma once

#include <string>
#include <string_view>

struct MediaType {
    const char* mime;        // Content-Type and the protocolInfo's third field
    const char* upnpClass;   // DIDL-Lite upnp:class
    const char* dlnaProfile; // DLNA.ORG_PN, or nullptr where the format has none
};

// Looks the extension up without regard to case; unknown extensions (and
// names without one) are application/octet-stream of class object.item.
const MediaType& MediaTypeOf(std::string_view fileName);

// DLNA fourth field for a file served whole or in byte ranges, with
// background and streaming transfer modes: what protocolInfo and the
// contentFeatures.dlna.org header both carry.
std::string DlnaFeatures(const MediaType& type);

// "http-get:*:MIME:FEATURES"
std::string ProtocolInfo(const MediaType& type);
