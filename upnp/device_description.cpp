// Device and service description texts, and the name-based device UUID.
#include "upnp/device_description.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "upnp/content_directory.h"
#include "upnp/didl_lite.h"

namespace {

// Reelhouse's UUID name space, a random UUID fixed once.
constexpr std::array<unsigned char, 16> kNameSpace = {0x6f, 0x1f, 0x3a, 0x52, 0x8d, 0x0b, 0x4c, 0x6e,
                                                      0x9a, 0x57, 0x2b, 0x5e, 0x0c, 0x9d, 0x4e, 0x11};

// The ContentDirectory service as control points read it: its actions, their arguments in order,
// and the state variables that give the arguments their types. Each relatedStateVariable has to
// name an entry of the serviceStateTable below, so a new argument may need a new A_ARG_TYPE_
// variable as well. Only SystemUpdateID and ContainerUpdateIDs are evented. The XML declaration
// follows the opening parenthesis directly, because nothing, not even a line break, may come
// before it in a document.
const char kContentDirectoryScpd[] = R"(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>GetSearchCapabilities</name><argumentList>
<argument><name>SearchCaps</name><direction>out</direction><relatedStateVariable>SearchCapabilities</relatedStateVariable></argument>
</argumentList></action>
<action><name>GetSortCapabilities</name><argumentList>
<argument><name>SortCaps</name><direction>out</direction><relatedStateVariable>SortCapabilities</relatedStateVariable></argument>
</argumentList></action>
<action><name>GetSystemUpdateID</name><argumentList>
<argument><name>Id</name><direction>out</direction><relatedStateVariable>SystemUpdateID</relatedStateVariable></argument>
</argumentList></action>
<action><name>Browse</name><argumentList>
<argument><name>ObjectID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ObjectID</relatedStateVariable></argument>
<argument><name>BrowseFlag</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_BrowseFlag</relatedStateVariable></argument>
<argument><name>Filter</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Filter</relatedStateVariable></argument>
<argument><name>StartingIndex</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Index</relatedStateVariable></argument>
<argument><name>RequestedCount</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
<argument><name>SortCriteria</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_SortCriteria</relatedStateVariable></argument>
<argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>
<argument><name>NumberReturned</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
<argument><name>TotalMatches</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
<argument><name>UpdateID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_UpdateID</relatedStateVariable></argument>
</argumentList></action>
<action><name>Search</name><argumentList>
<argument><name>ContainerID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ObjectID</relatedStateVariable></argument>
<argument><name>SearchCriteria</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_SearchCriteria</relatedStateVariable></argument>
<argument><name>Filter</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Filter</relatedStateVariable></argument>
<argument><name>StartingIndex</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Index</relatedStateVariable></argument>
<argument><name>RequestedCount</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
<argument><name>SortCriteria</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_SortCriteria</relatedStateVariable></argument>
<argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>
<argument><name>NumberReturned</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
<argument><name>TotalMatches</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Count</relatedStateVariable></argument>
<argument><name>UpdateID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_UpdateID</relatedStateVariable></argument>
</argumentList></action>
<action><name>X_GetFeatureList</name><argumentList>
<argument><name>FeatureList</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Featurelist</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>SearchCapabilities</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>SortCapabilities</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>ContainerUpdateIDs</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_ObjectID</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Result</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string</dataType>
<allowedValueList><allowedValue>BrowseMetadata</allowedValue><allowedValue>BrowseDirectChildren</allowedValue></allowedValueList></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Filter</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_SortCriteria</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_SearchCriteria</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Index</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Count</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_UpdateID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Featurelist</name><dataType>string</dataType></stateVariable>
</serviceStateTable>
</scpd>
)";

// The ConnectionManager service. The connection, transport and rendering ids are signed (i4),
// which leaves room for the -1 that UPnP uses where there is no such id. ConnectionID and
// PeerConnectionID share one state variable, and so one type. Status and Direction are limited to
// the values listed with their variables, so an answer has to use exactly these spellings.
const char kConnectionManagerScpd[] = R"(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>GetProtocolInfo</name><argumentList>
<argument><name>Source</name><direction>out</direction><relatedStateVariable>SourceProtocolInfo</relatedStateVariable></argument>
<argument><name>Sink</name><direction>out</direction><relatedStateVariable>SinkProtocolInfo</relatedStateVariable></argument>
</argumentList></action>
<action><name>GetCurrentConnectionIDs</name><argumentList>
<argument><name>ConnectionIDs</name><direction>out</direction><relatedStateVariable>CurrentConnectionIDs</relatedStateVariable></argument>
</argumentList></action>
<action><name>GetCurrentConnectionInfo</name><argumentList>
<argument><name>ConnectionID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable></argument>
<argument><name>RcsID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_RcsID</relatedStateVariable></argument>
<argument><name>AVTransportID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_AVTransportID</relatedStateVariable></argument>
<argument><name>ProtocolInfo</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ProtocolInfo</relatedStateVariable></argument>
<argument><name>PeerConnectionManager</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionManager</relatedStateVariable></argument>
<argument><name>PeerConnectionID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable></argument>
<argument><name>Direction</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Direction</relatedStateVariable></argument>
<argument><name>Status</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionStatus</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="yes"><name>SourceProtocolInfo</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>SinkProtocolInfo</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>CurrentConnectionIDs</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_ConnectionStatus</name><dataType>string</dataType>
<allowedValueList><allowedValue>OK</allowedValue><allowedValue>ContentFormatMismatch</allowedValue><allowedValue>InsufficientBandwidth</allowedValue><allowedValue>UnreliableChannel</allowedValue><allowedValue>Unknown</allowedValue></allowedValueList></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_ConnectionManager</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Direction</name><dataType>string</dataType>
<allowedValueList><allowedValue>Input</allowedValue><allowedValue>Output</allowedValue></allowedValueList></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_ProtocolInfo</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_ConnectionID</name><dataType>i4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_AVTransportID</name><dataType>i4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_RcsID</name><dataType>i4</dataType></stateVariable>
</serviceStateTable>
</scpd>
)";

// Microsoft's registrar service, which some of its players ask before they browse. IsAuthorized
// and IsValidated have the same shape, a device id in and an int out, and share both variables.
// A_ARG_TYPE_Result is an int here but a string in ContentDirectory: state variable names count
// only within their own document. Registration messages travel as base64, and the four update ids
// are the evented variables.
const char kRegistrarScpd[] = R"(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>IsAuthorized</name><argumentList>
<argument><name>DeviceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_DeviceID</relatedStateVariable></argument>
<argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>
</argumentList></action>
<action><name>IsValidated</name><argumentList>
<argument><name>DeviceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_DeviceID</relatedStateVariable></argument>
<argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Result</relatedStateVariable></argument>
</argumentList></action>
<action><name>RegisterDevice</name><argumentList>
<argument><name>RegistrationReqMsg</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_RegistrationReqMsg</relatedStateVariable></argument>
<argument><name>RegistrationRespMsg</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_RegistrationRespMsg</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_DeviceID</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Result</name><dataType>int</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_RegistrationReqMsg</name><dataType>bin.base64</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_RegistrationRespMsg</name><dataType>bin.base64</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>AuthorizationGrantedUpdateID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>AuthorizationDeniedUpdateID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>ValidationSucceededUpdateID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>ValidationRevokedUpdateID</name><dataType>ui4</dataType></stateVariable>
</serviceStateTable>
</scpd>
)";

} // namespace

// Each name is the SCPDURL that DeviceDescription() gives for the service, without its leading
// slash: "ContentDirectory.xml" for "/ContentDirectory.xml". A rename has to be made in both
// places, or players follow a link to a document that is not there.
const ServiceDocument kServiceDocuments[3] = {
    {"ContentDirectory.xml", kContentDirectoryScpd},
    {"ConnectionManager.xml", kConnectionManagerScpd},
    {"X_MS_MediaReceiverRegistrar.xml", kRegistrarScpd},
};

// Samsung's BASICVIEW feature points its players straight at the containers for music, videos and
// pictures. The ids come from the tree's view constants, so the music entry carries "vmusic", the
// id Browse knows. The first piece is made a std::string so that each + joins text; two plain
// literals or pointers cannot be added. The pieces that end inside a tag keep a trailing space to
// separate its attributes.
const std::string kFeatureList = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)")
    + R"(<Features xmlns="urn:schemas-upnp-org:av:avs" )"
    + R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    + R"(xsi:schemaLocation="urn:schemas-upnp-org:av:avs http://www.upnp.org/schemas/av/avs.xsd">)"
    + R"(<Feature name="samsung.com_BASICVIEW" version="1">)"
    + R"(<container id=")" + kViewAllMusic + R"(" type="object.item.audioItem"/>)"
    + R"(<container id=")" + kViewAllVideos + R"(" type="object.item.videoItem"/>)"
    + R"(<container id=")" + kViewAllPictures + R"(" type="object.item.imageItem"/>)"
    + R"(</Feature></Features>)";

// Builds the root description by laying fixed XML around the three arguments and the event paths.
// The result depends on nothing else but constants, so the same arguments give the same text.
std::string DeviceDescription(std::string_view friendlyName, std::string_view udn, std::string_view version)
{
    // The document has no URLBase, and the service URLs are paths with a leading slash. Players
    // resolve them against the address they fetched the description from, so one text serves every
    // network interface.
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna="urn:schemas-dlna-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
<friendlyName>)";
    // The name is free text, and a bare ampersand or angle bracket in it would make the whole
    // description malformed, hence the escaping. The version and the UDN are treated the same way.
    xml += XmlText(friendlyName);
    xml += R"(</friendlyName>
<manufacturer>Reelhouse</manufacturer>
<modelDescription>Reelhouse media server</modelDescription>
<modelName>Reelhouse</modelName>
<modelNumber>)";
    xml += XmlText(version);
    xml += R"(</modelNumber>
<UDN>)";
    // The UDN goes in as given. UPnP wants it to start with "uuid:", which nothing here adds, so
    // the caller's string has to hold the prefix already; NameBasedUuid() returns the bare UUID.
    xml += XmlText(udn);
    // The X_DLNADOC element marks the device as a DLNA media server. Its prefix is bound by the
    // xmlns:dlna attribute on the root element, and without that binding a parser that knows name
    // spaces rejects the document.
    xml += R"(</UDN>
<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>
<serviceList>
<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>
<SCPDURL>/ContentDirectory.xml</SCPDURL><controlURL>/control/ContentDirectory</controlURL><eventSubURL>)";
    // The event paths are appended unescaped, unlike the arguments, so these constants must hold
    // no character that XML treats as markup.
    xml += kContentDirectoryEvents;
    xml += R"(</eventSubURL></service>
<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType><serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
<SCPDURL>/ConnectionManager.xml</SCPDURL><controlURL>/control/ConnectionManager</controlURL><eventSubURL>)";
    xml += kConnectionManagerEvents;
    xml += R"(</eventSubURL></service>
<service><serviceType>urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1</serviceType><serviceId>urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar</serviceId>
<SCPDURL>/X_MS_MediaReceiverRegistrar.xml</SCPDURL><controlURL>/control/X_MS_MediaReceiverRegistrar</controlURL><eventSubURL>)";
    xml += kRegistrarEvents;
    xml += R"(</eventSubURL></service>
</serviceList>
</device>
</root>
)";
    return xml;
}

// A version 5 UUID: the SHA-1 of the name space followed by the name, cut to 16 bytes, with the
// version and variant bits set. Equal names give equal UUIDs on every run and machine, with
// nothing to store. An empty name is accepted and gives the UUID of the name space bytes alone.
// The text is 36 characters in lower case.
std::string NameBasedUuid(std::string_view name)
{
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    // The name space goes in first, as the standard has it. Changing one of its bytes, or this
    // order, changes every UUID made here, and players would take a known server for a new one.
    g_checksum_update(sha1, kNameSpace.data(), kNameSpace.size());
    // The length is passed explicitly because a string_view need not end in a NUL; GLib would look
    // for one if given -1.
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
    // SHA-1 yields 20 bytes. The UUID takes the first 16, and digest[16] to digest[19] go unused.
    guint8 digest[20];
    // In and out: GLib reads the buffer's size from it and writes back the number of bytes stored.
    gsize length = sizeof digest;
    // Reading the digest closes the checksum, so both updates have to come before this call.
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    // Keeps the low four bits and puts 5 in the high ones: 0xA7 becomes 0x07, then 0x57. The third
    // group of the text therefore starts with "5".
    digest[6] = static_cast<guint8>((digest[6] & 0x0F) | 0x50); // version 5
    // Sets the top two bits to binary 10 and keeps the other six: 0xE7 becomes 0x27, then 0xA7.
    // The fourth group therefore starts with 8, 9, a or b.
    digest[8] = static_cast<guint8>((digest[8] & 0x3F) | 0x80); // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the closing NUL make 37.
    char text[37];
    // The bytes fall into groups of 4, 2, 2, 2 and 6. They are unsigned, so %02x prints exactly
    // two digits for each, with a leading zero where needed: 0x0b gives "0b".
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

// A text that stays the same for this machine across restarts: the first machine id file with
// something on its first line, else the host name. With the fallback, the identity changes when
// the host is renamed.
std::string MachineIdentity()
{
    // The systemd file is tried first, and the D-Bus one serves systems that have only that. The
    // order matters where both exist and differ, since the first usable one decides.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        // A file that cannot be opened makes getline fail without an exception, and an empty first
        // line is passed over, so either case moves on to the next path. getline leaves out the
        // line break, so it never becomes part of the identity.
        if (std::getline(in, id) && !id.empty())
            return id;
    }
    // The buffer is zeroed and its last byte kept out of the call, because gethostname() need not
    // terminate a name it had to cut. The text is thus terminated whatever the name's length.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}
