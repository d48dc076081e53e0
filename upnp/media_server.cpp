// The UPnP side on its own GLib thread: root devices per interface, their actions and events.
#include "upnp/media_server.h"

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "upnp/content_directory.h"
#include "upnp/device_description.h"
#include "upnp/media_responder.h"
#include "upnp/media_types.h"

#ifndef REELHOUSE_VERSION
#define REELHOUSE_VERSION "0.0.0"
#endif

namespace {

// A device announces 6 resources (root, UUID, device type, 3 services): their
// byebyes at this pace are out well within the drain.
constexpr guint kByebyeDelay = 10;  // ms between byebye messages
constexpr guint kByebyeDrain = 250; // ms the loop runs on at stop

std::string hostName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "localhost";
    return host;
}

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

struct DeviceOnInterface {
    GUPnPContext* context = nullptr;    // not owned
    GUPnPRootDevice* root = nullptr;    // owned
    GUPnPServiceInfo* directory = nullptr;
    GUPnPServiceInfo* connections = nullptr;
    GUPnPServiceInfo* registrar = nullptr;
};

std::string removeAll(const std::string& folder)
{
    for (const ServiceDocument& document : kServiceDocuments)
        ::unlink((folder + "/" + document.fileName).c_str());
    ::unlink((folder + "/" + kDescriptionFile).c_str());
    ::rmdir(folder.c_str());
    return folder;
}

} // namespace

struct MediaServerImpl {
    MediaServer::Options options;
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<const ShareCatalogue> catalogue;
    std::string friendlyName;
    std::string udn;
    MediaResponder responder;

    std::mutex indexMutex;
    std::shared_ptr<const MediaIndex> index; // guarded by indexMutex; read by HTTP threads and Browse

    // The GLib side; everything below is touched only on its thread once it runs.
    GMainContext* mainContext = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::string documentFolder;
    GUPnPContextManager* manager = nullptr;
    std::vector<DeviceOnInterface> devices;
    std::uint32_t updateId = 0;
    std::atomic<bool> rebuildQueued{false};

    MediaServerImpl(MediaServer::Options o, std::shared_ptr<DebugLog> l, std::shared_ptr<TransferDisplay> display,
         std::shared_ptr<const ShareCatalogue> c)
        : options(std::move(o)), log(std::move(l)), catalogue(std::move(c)),
          responder([this] { return currentIndex(); }, log, std::move(display))
    {
        friendlyName = options.friendlyName.empty() ? "Reelhouse on " + hostName() : options.friendlyName;
        udn = "uuid:" + NameBasedUuid(MachineIdentity() + "\n" + options.storePath.string());
    }

    std::shared_ptr<const MediaIndex> currentIndex()
    {
        std::lock_guard lock(indexMutex);
        return index;
    }

    void writeDocuments();
    void run(std::promise<void>& started);
    void rebuild();
    void contextAvailable(GUPnPContext* context);
    void contextUnavailable(GUPnPContext* context);
    void releaseDevice(DeviceOnInterface& device, bool sayByebye);
    std::string mediaBase(GUPnPServiceInfo* service) const;
};

void MediaServerImpl::writeDocuments()
{
    GError* error = nullptr;
    char* folder = g_dir_make_tmp("reelhouse-upnp-XXXXXX", &error);
    if (folder == nullptr) {
        const std::string message = std::string("create the UPnP description folder: ") + error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    documentFolder = folder;
    g_free(folder);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream out(documentFolder + "/" + name, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw std::runtime_error("write " + documentFolder + "/" + name);
    };
    try {
        write(kDescriptionFile, DeviceDescription(friendlyName, udn, REELHOUSE_VERSION));
        for (const ServiceDocument& document : kServiceDocuments)
            write(document.fileName, document.text);
    } catch (...) {
        removeAll(documentFolder);
        throw;
    }
}

std::string MediaServerImpl::mediaBase(GUPnPServiceInfo* service) const
{
    GUPnPContext* context = gupnp_service_info_get_context(service);
    const char* host = gssdp_client_get_host_ip(GSSDP_CLIENT(context));
    return std::string("http://") + (host ? host : "127.0.0.1") + ":" + std::to_string(responder.port());
}

// --- actions ---------------------------------------------------------------------

namespace {

MediaServerImpl& implOf(gpointer data)
{
    return *static_cast<MediaServerImpl*>(data);
}

std::string remoteHost(GUPnPServiceAction* action)
{
    SoupServerMessage* message = gupnp_service_action_get_message(action);
    const char* host = message ? soup_server_message_get_remote_host(message) : nullptr;
    return host ? host : "?";
}

void onBrowse(GUPnPService* service, GUPnPServiceAction* action, gpointer data)
{
    MediaServerImpl& impl = implOf(data);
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

    std::string line = "UPnP " + remoteHost(action) + " Browse " + request.objectId.substr(0, 100) + " "
        + browseFlag.substr(0, 40) + " from " + std::to_string(start) + " count " + std::to_string(count);
    if (!request.metadata && browseFlag != "BrowseDirectChildren") {
        impl.log->append(line + ": error 402");
        gupnp_service_action_return_error(action, 402, "Invalid Args: BrowseFlag");
        return;
    }
    // GUPnP escapes an argument a byte at a time, which for the Result of a
    // large container costs several times what building it does. Unless the
    // reply is to be compressed (GUPnP does that itself, from the finished
    // envelope), the envelope is written here in one pass, with the DIDL-Lite
    // text escaped when the tree was built, and put in place of GUPnP's once
    // it has finished the action: everything else about the exchange stays
    // GUPnP's.
    SoupServerMessage* message = gupnp_service_action_get_message(action);
    const bool ownEnvelope = message != nullptr
        && !soup_message_headers_header_contains(soup_server_message_get_request_headers(message),
                                                 "Accept-Encoding", "gzip");
    request.forSoap = ownEnvelope;
    const std::shared_ptr<const MediaIndex> index = impl.currentIndex();
    auto outcome = index->browse(request, impl.mediaBase(GUPNP_SERVICE_INFO(service)));
    if (auto* failure = std::get_if<BrowseFailure>(&outcome)) {
        impl.log->append(line + ": error " + std::to_string(static_cast<int>(failure->code)));
        gupnp_service_action_return_error(action, static_cast<guint>(failure->code), failure->description.c_str());
        return;
    }
    const BrowseResult& result = std::get<BrowseResult>(outcome);
    impl.log->append(line + ": " + std::to_string(result.numberReturned) + " of "
                     + std::to_string(result.totalMatches));
    gupnp_service_action_set(action, "Result", G_TYPE_STRING, ownEnvelope ? "" : result.didl.c_str(),
                             "NumberReturned", G_TYPE_UINT, result.numberReturned, "TotalMatches", G_TYPE_UINT,
                             result.totalMatches, "UpdateID", G_TYPE_UINT, result.updateId, NULL);
    if (!ownEnvelope) {
        gupnp_service_action_return_success(action);
        return;
    }
    g_object_ref(message);
    gupnp_service_action_return_success(action); // the reply leaves at the next turn of the loop
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    std::string envelope = SoapBrowseResponse(result);
    soup_message_body_truncate(body);
    soup_message_body_append(body, SOUP_MEMORY_COPY, envelope.data(), envelope.size());
    g_object_unref(message);
}

void returnString(GUPnPServiceAction* action, const char* name, const char* value)
{
    gupnp_service_action_set(action, name, G_TYPE_STRING, value, NULL);
    gupnp_service_action_return_success(action);
}

void onGetSearchCapabilities(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "SearchCaps", "");
}

void onGetSortCapabilities(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "SortCaps", kSortCapabilities);
}

void onGetSystemUpdateId(GUPnPService*, GUPnPServiceAction* action, gpointer data)
{
    gupnp_service_action_set(action, "Id", G_TYPE_UINT, implOf(data).updateId, NULL);
    gupnp_service_action_return_success(action);
}

void onGetFeatureList(GUPnPService*, GUPnPServiceAction* action, gpointer)
{
    returnString(action, "FeatureList", kFeatureList);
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

// The value each evented variable has now, for a new subscriber's first event.
void onQueryVariable(GUPnPService*, char* variable, GValue* value, gpointer data)
{
    const std::string name = variable;
    if (name == "SystemUpdateID") {
        g_value_init(value, G_TYPE_UINT);
        g_value_set_uint(value, implOf(data).updateId);
    } else if (name == "SourceProtocolInfo") {
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, sourceProtocols().c_str());
    } else if (name == "CurrentConnectionIDs") {
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, "0");
    } else if (name.ends_with("UpdateID")) { // the registrar's four counters
        g_value_init(value, G_TYPE_UINT);
        g_value_set_uint(value, 0);
    } else { // ContainerUpdateIDs, SinkProtocolInfo: nothing to tell yet
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, "");
    }
}

struct ActionHandler {
    const char* signal;
    GCallback handler;
};

void connectAll(GUPnPServiceInfo* service, std::initializer_list<ActionHandler> handlers, gpointer data)
{
    for (const ActionHandler& h : handlers)
        g_signal_connect(service, h.signal, h.handler, data);
    g_signal_connect(service, "query-variable", G_CALLBACK(onQueryVariable), data);
}

} // namespace

// --- the GLib thread -------------------------------------------------------------

void MediaServerImpl::contextAvailable(GUPnPContext* context)
{
    GError* error = nullptr;
    DeviceOnInterface device;
    device.context = context;
    device.root = gupnp_root_device_new(context, kDescriptionFile, documentFolder.c_str(), &error);
    if (device.root == nullptr) {
        log->append(std::string("UPnP: no device on ") + gssdp_client_get_interface(GSSDP_CLIENT(context)) + ": "
                    + (error ? error->message : "unknown error"));
        g_clear_error(&error);
        return;
    }
    auto* info = GUPNP_DEVICE_INFO(device.root);
    device.directory = gupnp_device_info_get_service(info, kContentDirectoryType);
    device.connections = gupnp_device_info_get_service(info, kConnectionManagerType);
    device.registrar = gupnp_device_info_get_service(info, kRegistrarType);
    if (device.directory)
        connectAll(device.directory,
                   {{"action-invoked::Browse", G_CALLBACK(onBrowse)},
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
    gupnp_root_device_set_available(device.root, TRUE);
    log->append(std::string("UPnP: \"") + friendlyName + "\" announced on "
                + gssdp_client_get_interface(GSSDP_CLIENT(context)) + " ("
                + gssdp_client_get_host_ip(GSSDP_CLIENT(context)) + "), media on HTTP port "
                + std::to_string(responder.port()));
    devices.push_back(device);
}

void MediaServerImpl::releaseDevice(DeviceOnInterface& device, bool sayByebye)
{
    if (sayByebye)
        gupnp_root_device_set_available(device.root, FALSE);
    for (GUPnPServiceInfo* service : {device.directory, device.connections, device.registrar}) {
        if (service)
            g_object_unref(service);
    }
    g_object_unref(device.root);
}

void MediaServerImpl::contextUnavailable(GUPnPContext* context)
{
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->context == context) {
            releaseDevice(*it, false);
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
}

void MediaServerImpl::rebuild()
{
    rebuildQueued = false;
    ++updateId;
    auto next = MediaIndex::build(catalogue->view(), updateId);
    std::string containerIds;
    for (std::size_t i = 0; i < next->containers().size(); ++i)
        containerIds += (i ? ",d" : "d") + std::to_string(i) + "," + std::to_string(updateId);
    {
        std::lock_guard lock(indexMutex);
        index = std::move(next);
    }
    for (const DeviceOnInterface& device : devices) {
        if (!device.directory)
            continue;
        // Frozen, both changes leave in one event message.
        auto* service = GUPNP_SERVICE(device.directory);
        gupnp_service_freeze_notify(service);
        gupnp_service_notify(service, "SystemUpdateID", G_TYPE_UINT, updateId, "ContainerUpdateIDs", G_TYPE_STRING,
                             containerIds.c_str(), NULL);
        gupnp_service_thaw_notify(service);
    }
}

void MediaServerImpl::run(std::promise<void>& started)
{
    g_main_context_push_thread_default(mainContext);
    // The first tree is there before the first device can be browsed.
    rebuild();
    manager = gupnp_context_manager_create_full(GSSDP_UDA_VERSION_1_0, G_SOCKET_FAMILY_IPV4, 0);
    g_signal_connect(manager, "context-available",
                     G_CALLBACK(+[](GUPnPContextManager*, GUPnPContext* context, gpointer data) {
                         implOf(data).contextAvailable(context);
                     }),
                     this);
    g_signal_connect(manager, "context-unavailable",
                     G_CALLBACK(+[](GUPnPContextManager*, GUPnPContext* context, gpointer data) {
                         implOf(data).contextUnavailable(context);
                     }),
                     this);
    started.set_value();
    g_main_loop_run(loop);

    // The byebyes leave from each device's message queue, one every message
    // delay: shorten it, and let the loop run until they are all out.
    for (DeviceOnInterface& device : devices) {
        GSSDPResourceGroup* group = gupnp_root_device_get_ssdp_resource_group(device.root);
        gssdp_resource_group_set_message_delay(group, kByebyeDelay);
        gupnp_root_device_set_available(device.root, FALSE);
    }
    if (!devices.empty()) {
        GSource* timer = g_timeout_source_new(kByebyeDrain);
        g_source_set_callback(
            timer,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(timer, mainContext);
        g_source_unref(timer);
        g_main_loop_run(loop);
    }
    for (DeviceOnInterface& device : devices)
        releaseDevice(device, false);
    devices.clear();
    g_object_unref(manager);
    manager = nullptr;
    g_main_context_pop_thread_default(mainContext);
}

// --- MediaServer ----------------------------------------------------------------------

MediaServer::MediaServer(Options options, std::shared_ptr<DebugLog> log, std::shared_ptr<TransferDisplay> display,
                         std::shared_ptr<const ShareCatalogue> catalogue)
    : d(std::make_unique<MediaServerImpl>(std::move(options), std::move(log), std::move(display), std::move(catalogue)))
{
    d->updateId = static_cast<std::uint32_t>(std::time(nullptr)) & 0x7fffffff;
}

MediaServer::~MediaServer()
{
    stop();
}

void MediaServer::start()
{
    if (d->thread.joinable())
        return;
    MediaResponder::Options http;
    http.port = d->options.httpPort;
    http.limits = d->options.limits;
    d->responder.start(http);
    try {
        d->writeDocuments();
    } catch (...) {
        d->responder.stop();
        throw;
    }
    d->mainContext = g_main_context_new();
    d->loop = g_main_loop_new(d->mainContext, FALSE);
    std::promise<void> started;
    auto ready = started.get_future();
    d->thread = std::thread([this, &started] { d->run(started); });
    ready.wait();
}

void MediaServer::stop()
{
    if (!d->thread.joinable())
        return;
    g_main_context_invoke(
        d->mainContext,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        d->loop);
    d->thread.join();
    g_main_loop_unref(d->loop);
    g_main_context_unref(d->mainContext);
    d->loop = nullptr;
    d->mainContext = nullptr;
    d->responder.stop();
    removeAll(d->documentFolder);
    d->log->append("UPnP: \"" + d->friendlyName + "\" said byebye; HTTP port closed");
}

std::uint16_t MediaServer::httpPort() const
{
    return d->responder.port();
}

std::uint16_t MediaServer::requestedHttpPort() const
{
    return d->options.httpPort;
}

const std::string& MediaServer::friendlyName() const
{
    return d->friendlyName;
}

const std::string& MediaServer::udn() const
{
    return d->udn;
}

void MediaServer::catalogueChanged()
{
    if (!d->thread.joinable() || d->rebuildQueued.exchange(true))
        return; // one queued rebuild reads the newest view anyway
    g_main_context_invoke(
        d->mainContext,
        +[](gpointer data) -> gboolean {
            implOf(data).rebuild();
            return G_SOURCE_REMOVE;
        },
        d.get());
}
