// The device's SOAP actions and evented variables, answered on the media server's GLib thread.
#include "upnp/media_server_impl.h"

#include <libsoup/soup.h>
#include <libdeflate.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/debug_log.h"
#include "upnp/content_directory.h"
#include "upnp/device_description.h"
#include "upnp/didl_lite.h"
#include "upnp/event_publisher.h"
#include "upnp/media_types.h"
#include "upnp/search_criteria.h"

namespace {

// Every protocolInfo the server can source, for GetProtocolInfo.
std::string sourceProtocols()
{
    static constexpr const char* kSamples[] = {"a.avi", "a.mkv", "a.mp4", "a.mov", "a.webm", "a.mpg", "a.ts",
                                               "a.wmv", "a.mp3", "a.m4a", "a.flac", "a.ogg", "a.wav", "a.jpg",
                                               "a.png", "a.gif"};
    std::string list;
    for (const char* sample : kSamples) {
        if (!list.empty())
            list += ',';
        list += ProtocolInfo(MediaTypeOf(sample));
    }
    return list;
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// The exchange an action arrived in: GUPnP hands out a reference of its own
// each time it is asked, dropped here when this goes.
using MessageRef = std::unique_ptr<SoupServerMessage, Unref>;

MessageRef messageOf(GUPnPServiceAction* action)
{
    return MessageRef(gupnp_service_action_get_message(action));
}

std::string remoteHost(SoupServerMessage* message)
{
    const char* host = message ? soup_server_message_get_remote_host(message) : nullptr;
    return host ? host : "?";
}

// Whether the request takes a gzip body, read as GUPnP reads it.
bool acceptsGzip(SoupServerMessage* message)
{
    const char* accept
        = soup_message_headers_get_list(soup_server_message_get_request_headers(message), "Accept-Encoding");
    if (accept == nullptr)
        return false;
    GSList* codings = soup_header_parse_quality_list(accept, nullptr);
    const bool gzip = g_slist_find_custom(codings, "gzip", reinterpret_cast<GCompareFunc>(g_ascii_strcasecmp));
    soup_header_free_list(codings);
    return gzip;
}

// `text` as one gzip member, made in one pass at the fastest level: the
// DIDL-Lite of a folder repeats itself so much that more effort buys little.
// libdeflate compresses a whole buffer at once about twice as fast as zlib's
// stream at the same level, to a smaller result; the one compressor is kept
// for the UPnP thread, which answers every action. Nothing when it cannot be
// made (out of memory).
std::optional<std::string> gzipped(std::string_view text)
{
    struct Compressor {
        libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
        ~Compressor() { libdeflate_free_compressor(compressor); }
    };
    thread_local const Compressor kept;
    if (kept.compressor == nullptr)
        return std::nullopt;
    std::string out(libdeflate_gzip_compress_bound(kept.compressor, text.size()), '\0');
    const std::size_t size = libdeflate_gzip_compress(kept.compressor, text.data(), text.size(), out.data(), out.size());
    if (size == 0) // cannot be: the buffer holds the bound
        return std::nullopt;
    out.resize(size);
    return out;
}

// Puts `body` in place of the response body GUPnP wrote, handing its bytes
// over without a copy; the message frees them once, when it is done with them.
void replaceBody(SoupServerMessage* message, std::string body)
{
    SoupMessageBody* target = soup_server_message_get_response_body(message);
    soup_message_body_truncate(target);
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               +[](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    soup_message_body_append_bytes(target, bytes);
    g_bytes_unref(bytes);
}

// Answers Browse or Search with `outcome` and logs `line` with how it went.
// GUPnP escapes an argument a byte at a time, and compresses with a stream
// converter, which for the Result of a large container cost several times
// what building it does. The envelope is written here in one pass instead,
// with the DIDL-Lite text escaped when the tree was built, gzipped here when
// the request takes it, and put in place of GUPnP's (which carries an empty
// Result) once GUPnP has finished the action: everything else about the
// exchange stays GUPnP's. Without a message the Result goes through GUPnP.
void reply(GUPnPServiceAction* action, SoupServerMessage* message, MediaServerImpl& impl, const std::string& line,
           std::variant<BrowseResult, BrowseFailure> outcome, std::string (*envelopeOf)(BrowseResult))
{
    if (const auto* failure = std::get_if<BrowseFailure>(&outcome)) {
        impl.log->append(line + ": error " + std::to_string(static_cast<int>(failure->code)));
        gupnp_service_action_return_error(action, static_cast<guint>(failure->code), failure->description.c_str());
        return;
    }
    BrowseResult& result = std::get<BrowseResult>(outcome);
    impl.log->append(line + ": " + std::to_string(result.numberReturned) + " of "
                     + std::to_string(result.totalMatches));
    gupnp_service_action_set(action, "Result", G_TYPE_STRING, message ? "" : result.didl.c_str(),
                             "NumberReturned", G_TYPE_UINT, result.numberReturned, "TotalMatches", G_TYPE_UINT,
                             result.totalMatches, "UpdateID", G_TYPE_UINT, result.updateId, NULL);
    gupnp_service_action_return_success(action); // the reply leaves at the next turn of the loop
    if (message == nullptr)
        return;
    std::string envelope = envelopeOf(std::move(result));
    std::optional<std::string> compressed = acceptsGzip(message) ? gzipped(envelope) : std::nullopt;
    if (compressed) {
        replaceBody(message, std::move(*compressed));
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Content-Encoding", "gzip");
    } else {
        soup_message_headers_remove(soup_server_message_get_response_headers(message), "Content-Encoding");
        replaceBody(message, std::move(envelope));
    }
}

void onBrowse(GUPnPService* service, GUPnPServiceAction* action, gpointer data)
{
    MediaServerImpl& impl = MediaServerImpl::of(data);
    const MessageRef message = messageOf(action);
    char* objectId = nullptr;
    char* flag = nullptr;
    char* sort = nullptr;
    guint start = 0;
    guint count = 0;
    gupnp_service_action_get(action, "ObjectID", G_TYPE_STRING, &objectId, "BrowseFlag", G_TYPE_STRING, &flag,
                             "StartingIndex", G_TYPE_UINT, &start, "RequestedCount", G_TYPE_UINT, &count,
                             "SortCriteria", G_TYPE_STRING, &sort, NULL);
    BrowseRequest request;
    request.objectId = objectId ? objectId : "";
    const std::string browseFlag = flag ? flag : "";
    request.metadata = browseFlag == "BrowseMetadata";
    request.startingIndex = start;
    request.requestedCount = count;
    request.sortCriteria = sort ? sort : "";
    g_free(objectId);
    g_free(flag);
    g_free(sort);

    std::string line = "UPnP " + remoteHost(message.get()) + " Browse " + request.objectId.substr(0, 100) + " "
        + browseFlag.substr(0, 40) + " from " + std::to_string(start) + " count " + std::to_string(count);
    if (!request.metadata && browseFlag != "BrowseDirectChildren") {
        impl.log->append(line + ": error 402");
        gupnp_service_action_return_error(action, 402, "Invalid Args: BrowseFlag");
        return;
    }
    request.forSoap = message != nullptr;
    const std::shared_ptr<const MediaIndex> index = impl.currentIndex();
    reply(action, message.get(), impl, line, index->browse(request, impl.mediaBase(GUPNP_SERVICE_INFO(service))),
          SoapBrowseResponse);
}

void onSearch(GUPnPService* service, GUPnPServiceAction* action, gpointer data)
{
    MediaServerImpl& impl = MediaServerImpl::of(data);
    const MessageRef message = messageOf(action);
    char* containerId = nullptr;
    char* criteria = nullptr;
    char* sort = nullptr;
    guint start = 0;
    guint count = 0;
    gupnp_service_action_get(action, "ContainerID", G_TYPE_STRING, &containerId, "SearchCriteria", G_TYPE_STRING,
                             &criteria, "StartingIndex", G_TYPE_UINT, &start, "RequestedCount", G_TYPE_UINT, &count,
                             "SortCriteria", G_TYPE_STRING, &sort, NULL);
    SearchRequest request;
    request.containerId = containerId ? containerId : "";
    request.criteria = criteria ? criteria : "";
    request.startingIndex = start;
    request.requestedCount = count;
    request.sortCriteria = sort ? sort : "";
    request.forSoap = message != nullptr;
    g_free(containerId);
    g_free(criteria);
    g_free(sort);

    std::string shown = request.criteria.substr(0, 200);
    for (char& c : shown) { // one line in the log whatever the player sent
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    const std::string line = "UPnP " + remoteHost(message.get()) + " Search " + request.containerId.substr(0, 100)
        + " " + shown + " from " + std::to_string(start) + " count "
        + std::to_string(count);
    const std::shared_ptr<const MediaIndex> index = impl.currentIndex();
    reply(action, message.get(), impl, line, index->search(request, impl.mediaBase(GUPNP_SERVICE_INFO(service))),
          SoapSearchResponse);
}

void returnString(GUPnPServiceAction* action, const char* name, const char* value)
{
    gupnp_service_action_set(action, name, G_TYPE_STRING, value, NULL);
    gupnp_service_action_return_success(action);
}

void onGetSearchCapabilities(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "SearchCaps", kSearchCapabilities);
}

void onGetSortCapabilities(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "SortCaps", kSortCapabilities);
}

void onGetSystemUpdateId(GUPnPService*, GUPnPServiceAction* action, gpointer data)
{
    gupnp_service_action_set(action, "Id", G_TYPE_UINT, MediaServerImpl::of(data).updateId.load(), NULL);
    gupnp_service_action_return_success(action);
}

void onGetFeatureList(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "FeatureList", kFeatureList.c_str());
}

void onGetProtocolInfo(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    const std::string source = sourceProtocols();
    gupnp_service_action_set(action, "Source", G_TYPE_STRING, source.c_str(), "Sink", G_TYPE_STRING, "", NULL);
    gupnp_service_action_return_success(action);
}

void onGetCurrentConnectionIds(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "ConnectionIDs", "0");
}

void onGetCurrentConnectionInfo(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    int id = -1;
    gupnp_service_action_get(action, "ConnectionID", G_TYPE_INT, &id, NULL);
    if (id != 0) {
        gupnp_service_action_return_error(action, 706, "Invalid connection reference");
        return;
    }
    gupnp_service_action_set(action, "RcsID", G_TYPE_INT, -1, "AVTransportID", G_TYPE_INT, -1, "ProtocolInfo",
                             G_TYPE_STRING, "", "PeerConnectionManager", G_TYPE_STRING, "", "PeerConnectionID",
                             G_TYPE_INT, -1, "Direction", G_TYPE_STRING, "Output", "Status", G_TYPE_STRING, "OK",
                             NULL);
    gupnp_service_action_return_success(action);
}

// Players that ask (some televisions and consoles) are all allowed.
void onRegistrarYes(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    gupnp_service_action_set(action, "Result", G_TYPE_INT, 1, NULL);
    gupnp_service_action_return_success(action);
}

void onRegisterDevice(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "RegistrationRespMsg", "");
}

struct ActionHandler {
    const char* signal;
    GCallback handler;
};

void connectAll(GUPnPServiceInfo* service, std::initializer_list<ActionHandler> handlers, gpointer data)
{
    for (const ActionHandler& h : handlers)
        g_signal_connect(service, h.signal, h.handler, data);
}

} // namespace

void MediaServerImpl::connectActions(const DeviceOnInterface& device)
{
    if (device.directory)
        connectAll(device.directory,
                   {{"action-invoked::Browse", G_CALLBACK(onBrowse)},
                    {"action-invoked::Search", G_CALLBACK(onSearch)},
                    {"action-invoked::GetSearchCapabilities", G_CALLBACK(onGetSearchCapabilities)},
                    {"action-invoked::GetSortCapabilities", G_CALLBACK(onGetSortCapabilities)},
                    {"action-invoked::GetSystemUpdateID", G_CALLBACK(onGetSystemUpdateId)},
                    {"action-invoked::X_GetFeatureList", G_CALLBACK(onGetFeatureList)}},
                   this);
    if (device.connections)
        connectAll(device.connections,
                   {{"action-invoked::GetProtocolInfo", G_CALLBACK(onGetProtocolInfo)},
                    {"action-invoked::GetCurrentConnectionIDs", G_CALLBACK(onGetCurrentConnectionIds)},
                    {"action-invoked::GetCurrentConnectionInfo", G_CALLBACK(onGetCurrentConnectionInfo)}},
                   this);
    if (device.registrar)
        connectAll(device.registrar,
                   {{"action-invoked::IsAuthorized", G_CALLBACK(onRegistrarYes)},
                    {"action-invoked::IsValidated", G_CALLBACK(onRegistrarYes)},
                    {"action-invoked::RegisterDevice", G_CALLBACK(onRegisterDevice)}},
                   this);
}

void MediaServerImpl::publishInitialState()
{
    events->publish(kContentDirectoryEvents,
                    {{"SystemUpdateID", std::to_string(updateId)}, {"ContainerUpdateIDs", ""}});
    events->publish(kConnectionManagerEvents, {{"SourceProtocolInfo", sourceProtocols()},
                                               {"SinkProtocolInfo", ""},
                                               {"CurrentConnectionIDs", "0"}});
    events->publish(kRegistrarEvents, {{"AuthorizationGrantedUpdateID", "0"},
                                       {"AuthorizationDeniedUpdateID", "0"},
                                       {"ValidationSucceededUpdateID", "0"},
                                       {"ValidationRevokedUpdateID", "0"}});
}
