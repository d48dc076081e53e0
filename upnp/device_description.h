// The documents a UPnP control point fetches: the device description and the service descriptions.
#pragma once

#include <string>
#include <string_view>

// Service types and the files their descriptions are served from.
inline constexpr const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr const char* kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";
inline constexpr const char* kRegistrarType = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
inline constexpr const char* kDescriptionFile = "description.xml";
// Where each service's events are subscribed to (eventSubURL).
inline constexpr const char* kContentDirectoryEvents = "/event/ContentDirectory";
inline constexpr const char* kConnectionManagerEvents = "/event/ConnectionManager";
inline constexpr const char* kRegistrarEvents = "/event/X_MS_MediaReceiverRegistrar";

struct ServiceDocument {
    const char* fileName;
    const char* text;
};
// ContentDirectory, ConnectionManager, X_MS_MediaReceiverRegistrar.
extern const ServiceDocument kServiceDocuments[3];

// The MediaServer:1 root device with the three services; `friendlyName` is
// UTF-8 text, `udn` reads "uuid:...".
std::string DeviceDescription(std::string_view friendlyName, std::string_view udn, std::string_view version);

// A version 5 (SHA-1, name-based) UUID of `name` in Reelhouse's own name
// space, "xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx": the same name always gives
// the same UUID, with nothing stored.
std::string NameBasedUuid(std::string_view name);

// The machine's identity for that name: /etc/machine-id (or D-Bus's copy),
// else the host name.
std::string MachineIdentity();

// Samsung's X_GetFeatureList answer: every kind of item is found from the root.
extern const std::string kFeatureList;
