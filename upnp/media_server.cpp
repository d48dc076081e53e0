// The UPnP side on its own GLib thread: root devices per interface, coming and going, and their events.
#include "upnp/media_server.h"

#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "upnp/content_directory.h"
#include "upnp/device_description.h"
#include "upnp/media_server_impl.h"

#include "reelhouse/version.h"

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

std::string removeAll(const std::string& folder)
{
    for (const ServiceDocument& document : kServiceDocuments)
        ::unlink((folder + "/" + document.fileName).c_str());
    ::unlink((folder + "/" + kDescriptionFile).c_str());
    ::rmdir(folder.c_str());
    return folder;
}

} // namespace

MediaServerImpl::MediaServerImpl(MediaServer::Options o, std::shared_ptr<DebugLog> l,
                                 std::shared_ptr<TransferDisplay> display, std::shared_ptr<const ShareCatalogue> c)
    : options(std::move(o)), log(std::move(l)), catalogue(std::move(c)),
      responder([this] { return currentIndex(); }, log, std::move(display))
{
    friendlyName = options.friendlyName.empty() ? "Reelhouse on " + hostName() : options.friendlyName;
    udn = "uuid:" + NameBasedUuid(MachineIdentity() + "\n" + options.storePath.string());
}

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
    connectActions(device);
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
                         MediaServerImpl::of(data).contextAvailable(context);
                     }),
                     this);
    g_signal_connect(manager, "context-unavailable",
                     G_CALLBACK(+[](GUPnPContextManager*, GUPnPContext* context, gpointer data) {
                         MediaServerImpl::of(data).contextUnavailable(context);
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
            MediaServerImpl::of(data).rebuild();
            return G_SOURCE_REMOVE;
        },
        d.get());
}
