// The UPnP side on its own GLib thread: root devices per interface, coming and going, and their events.
#include "upnp/media_server.h"

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <netinet/in.h>
#include <unistd.h>

#include "catalogue/share_catalogue.h"
#include "server/debug_log.h"
#include "server/socket.h"
#include "upnp/art_source.h"
#include "upnp/content_directory.h"
#include "upnp/device_description.h"
#include "upnp/event_publisher.h"
#include "upnp/event_subscription_handler.h"
#include "upnp/media_server_impl.h"
#if REELHOUSE_MEDIA_DETAILS
#include "upnp/art_store.h"
#include "upnp/details_feed.h"
#endif

#include "reelhouse/version.h"

namespace {

// A device announces 6 resources (root, UUID, device type, 3 services): their
// byebyes at this pace are out well within the drain.
constexpr guint kByebyeDelay = 10;  // ms between byebye messages
constexpr guint kByebyeDrain = 250; // ms the loop runs on at stop

// An address that cannot be served is tried again after 1 s, then after
// twice the wait before, up to every 30 s; a context of our own is checked
// that often for its address going away.
constexpr guint kFirstRetry = 1000;    // ms
constexpr guint kRetryCeiling = 30000; // ms

// The bind GUPnP's server makes for the description port (address reuse on),
// made and released: the system's reason when it cannot be made.
std::optional<std::string> listenFailure(const char* ip, std::uint16_t port)
{
    GError* error = nullptr;
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    GSocketAddress* address = socket ? g_inet_socket_address_new_from_string(ip, port) : nullptr;
    const bool ok = address && g_socket_bind(socket, address, TRUE, &error) && g_socket_listen(socket, &error);
    std::optional<std::string> failure;
    if (!ok)
        failure = error ? error->message : "Error binding to address " + std::string(ip) + ":" + std::to_string(port);
    g_clear_error(&error);
    if (address)
        g_object_unref(address);
    if (socket) {
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
    }
    return failure;
}

struct InterfaceAddress {
    std::string interface; // its name, or its label for an alias ("eth0:1")
    std::string address;   // dotted IPv4
};

// The IPv4 addresses GUPnP's context manager makes contexts for: on an
// interface that is up, can multicast (or is loopback), and is not
// point-to-point.
std::vector<InterfaceAddress> UsableAddresses()
{
    std::vector<InterfaceAddress> usable;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return usable;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(flags & IFF_UP)
            || !(flags & (IFF_MULTICAST | IFF_LOOPBACK)) || (flags & IFF_POINTOPOINT))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            usable.push_back({entry->ifa_name, text});
    }
    ::freeifaddrs(list);
    return usable;
}

// Answers only searches from the networks of the client's own address: a
// search whose source is outside them (forged, or from another network) is
// stopped before the device's resource group sees it. Connected once per
// client, before any resource group is made on it.
void answerOwnNetworksOnly(GSSDPClient* client)
{
    static constexpr const char* kFiltered = "reelhouse-own-networks";
    if (g_object_get_data(G_OBJECT(client), kFiltered))
        return;
    g_object_set_data(G_OBJECT(client), kFiltered, GINT_TO_POINTER(1));
    g_signal_connect(client, "message-received",
                     G_CALLBACK(+[](GSSDPClient* self, const char* fromIp, guint, gint, SoupMessageHeaders*, gpointer) {
                         GInetAddressMask* mask = gssdp_client_get_address_mask(self);
                         GInetAddress* from = fromIp ? g_inet_address_new_from_string(fromIp) : nullptr;
                         const bool inside = mask == nullptr || (from && g_inet_address_mask_matches(mask, from));
                         if (from)
                             g_object_unref(from);
                         if (mask)
                             g_object_unref(mask);
                         if (!inside)
                             g_signal_stop_emission_by_name(self, "message-received");
                     }),
                     nullptr);
}

// The IPv4 network of the client's own address (anywhere when GSSDP does
// not know its mask).
CallbackNetwork networkOf(GSSDPClient* client)
{
    CallbackNetwork network;
    GInetAddressMask* mask = gssdp_client_get_address_mask(client);
    if (mask == nullptr)
        return network;
    GInetAddress* address = g_inet_address_mask_get_address(mask);
    const guint length = g_inet_address_mask_get_length(mask);
    if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4 && length <= 32) {
        std::uint32_t bytes = 0;
        std::memcpy(&bytes, g_inet_address_to_bytes(address), sizeof bytes);
        network.address = ntohl(bytes);
        network.mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    }
    g_object_unref(mask);
    return network;
}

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
    : MediaServerShared{std::move(o), {}, {}}, log(std::move(l)), catalogue(std::move(c)),
      responder([this] { return currentIndex(); }, log, std::move(display)), guard(log, options.limits, MediaResponder::Options{}.idleWait)
{
    friendlyName = options.friendlyName.empty() ? "Reelhouse on " + hostName() : options.friendlyName;
    udn = "uuid:" + NameBasedUuid(MachineIdentity() + "\n" + options.storePath.string());
}

bool MediaServerImpl::everywhere() const
{
    return std::find(options.addresses.begin(), options.addresses.end(), 0u) != options.addresses.end();
}

bool MediaServerImpl::allowed(const char* ip) const
{
    const std::vector<std::uint32_t>& wanted = options.addresses;
    if (everywhere())
        return true;
    in_addr parsed{};
    if (ip == nullptr || ::inet_pton(AF_INET, ip, &parsed) != 1)
        return false;
    return std::find(wanted.begin(), wanted.end(), ntohl(parsed.s_addr)) != wanted.end();
}

MediaServerImpl::~MediaServerImpl() = default;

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

std::string MediaServerImpl::portsText() const
{
    auto port = [](const char* name, std::uint16_t got, std::uint16_t asked) {
        std::string text = std::string(name) + " " + std::to_string(got);
        if (got != asked)
            text += " (" + std::to_string(asked) + " taken)";
        return text;
    };
    return port("HTTP port", responder.port(), options.httpPort) + ", "
        + port("description port", descriptionPort, options.descriptionPort);
}

void MediaServerImpl::reportStatus()
{
    std::string next;
    if (!devices.empty()) {
        next = "UPnP/DLNA on " + portsText();
    } else {
        const std::string reason = unserved.empty() ? "no network interface is up" : unserved.begin()->second;
        next = "UPnP/DLNA: not announced (" + reason + ")";
    }
    if (next == status)
        return;
    status = next;
    if (options.onStatus && !stopping)
        options.onStatus(status);
}

std::optional<std::string> MediaServerImpl::announce(GUPnPContext* context, bool own)
{
    const char* ip = gssdp_client_get_host_ip(GSSDP_CLIENT(context));
    GError* error = nullptr;
    DeviceOnInterface device;
    device.context = context;
    device.own = own;
    device.address = ip ? ip : "";
    guard.watch(gupnp_context_get_server(context));
    eventRequests->watch(gupnp_context_get_server(context), networkOf(GSSDP_CLIENT(context)));
    answerOwnNetworksOnly(GSSDP_CLIENT(context));
    device.root = gupnp_root_device_new(context, kDescriptionFile, documentFolder.c_str(), &error);
    if (device.root == nullptr) {
        std::string failure = std::string("no device: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return failure;
    }
    auto* info = GUPNP_DEVICE_INFO(device.root);
    device.directory = gupnp_device_info_get_service(info, kContentDirectoryType);
    device.connections = gupnp_device_info_get_service(info, kConnectionManagerType);
    device.registrar = gupnp_device_info_get_service(info, kRegistrarType);
    connectActions(device);
    gupnp_root_device_set_available(device.root, TRUE);
    log->append(std::string("UPnP: \"") + friendlyName + "\" announced on "
                + gssdp_client_get_interface(GSSDP_CLIENT(context)) + " (" + device.address + "), " + portsText());
    unserved.erase(device.address);
    devices.push_back(device);
    if (!serving) {
        serving = true;
        log->append("UPnP/DLNA: serving \"" + friendlyName + "\", media on " + portsText());
    }
    return std::nullopt;
}

void MediaServerImpl::noteFailure(const std::string& address, const std::string& interface,
                                  const std::string& failure)
{
    auto [entry, added] = unserved.try_emplace(address, failure);
    if (!added && entry->second == failure)
        return; // said already
    entry->second = failure;
    log->append("UPnP: not announced on " + interface + " (" + address + "): " + failure + "; trying again");
}

void MediaServerImpl::contextAvailable(GUPnPContext* context)
{
    managed.push_back(context);
    const char* ip = gssdp_client_get_host_ip(GSSDP_CLIENT(context));
    const std::string address = ip ? ip : "";
    const bool served = std::any_of(devices.begin(), devices.end(),
                                    [&](const DeviceOnInterface& d) { return d.address == address; });
    if (!served) {
        if (std::optional<std::string> failure = announce(context, false)) {
            noteFailure(address, gssdp_client_get_interface(GSSDP_CLIENT(context)), *failure);
            scheduleSweep(0);
        }
    }
    reportStatus();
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
    if (device.own)
        g_object_unref(device.context);
}

void MediaServerImpl::contextUnavailable(GUPnPContext* context)
{
    std::erase(managed, context);
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->context == context) {
            log->append("UPnP: " + std::string(gssdp_client_get_interface(GSSDP_CLIENT(context))) + " ("
                        + it->address + ") went away; its announcement ends");
            releaseDevice(*it, false);
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
    if (const char* ip = gssdp_client_get_host_ip(GSSDP_CLIENT(context)))
        unserved.erase(ip);
    if (devices.empty())
        serving = false;
    reportStatus();
}

void MediaServerImpl::scheduleSweep(guint delay)
{
    if (sweepTimer != nullptr)
        return; // one is due already
    sweepDelay = delay == 0 ? kFirstRetry : delay;
    sweepTimer = g_timeout_source_new(sweepDelay);
    g_source_set_callback(
        sweepTimer,
        +[](gpointer data) -> gboolean {
            MediaServerImpl& impl = MediaServerImpl::of(data);
            g_source_unref(impl.sweepTimer);
            impl.sweepTimer = nullptr;
            impl.sweep();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(sweepTimer, mainContext);
}

void MediaServerImpl::sweep()
{
    std::vector<InterfaceAddress> addresses = UsableAddresses();
    std::erase_if(addresses, [&](const InterfaceAddress& a) { return !allowed(a.address.c_str()); });
    // Our own contexts follow their address: gone, or its interface down, the device goes too.
    for (auto it = devices.begin(); it != devices.end();) {
        const bool present = std::any_of(addresses.begin(), addresses.end(),
                                         [&](const InterfaceAddress& a) { return a.address == it->address; });
        if (it->own && !present) {
            log->append("UPnP: " + it->address + " is gone; its announcement ends");
            releaseDevice(*it, false);
            it = devices.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(unserved, [&](const auto& entry) {
        return std::none_of(addresses.begin(), addresses.end(),
                            [&](const InterfaceAddress& a) { return a.address == entry.first; });
    });
    for (const InterfaceAddress& usable : addresses) {
        const bool served = std::any_of(devices.begin(), devices.end(),
                                        [&](const DeviceOnInterface& d) { return d.address == usable.address; });
        if (served)
            continue;
        // The manager's context when it has one for the address, else one of our own.
        const auto managedContext = std::find_if(managed.begin(), managed.end(), [&](GUPnPContext* c) {
            const char* ip = gssdp_client_get_host_ip(GSSDP_CLIENT(c));
            return ip && usable.address == ip;
        });
        std::optional<std::string> failure;
        if (managedContext != managed.end()) {
            failure = announce(*managedContext, false);
        } else if (std::optional<std::string> busy = listenFailure(usable.address.c_str(), descriptionPort)) {
            failure = busy; // asked before GUPnP, which would only warn
        } else {
            GError* error = nullptr;
            GInetAddress* address = g_inet_address_new_from_string(usable.address.c_str());
            GUPnPContext* context = gupnp_context_new_full(usable.interface.c_str(), address, descriptionPort,
                                                           GSSDP_UDA_VERSION_1_0, &error);
            g_object_unref(address);
            if (context == nullptr) {
                failure = error ? error->message : "no context";
            } else {
                failure = announce(context, true);
                if (failure)
                    g_object_unref(context);
            }
            g_clear_error(&error);
        }
        if (failure)
            noteFailure(usable.address, usable.interface, *failure);
    }
    if (!unserved.empty()) {
        const guint next = std::min<guint>(sweepDelay * 2, kRetryCeiling);
        scheduleSweep(next);
    } else if (std::any_of(devices.begin(), devices.end(), [](const DeviceOnInterface& d) { return d.own; })) {
        scheduleSweep(kRetryCeiling);
    }
    reportStatus();
}

void MediaServerImpl::stopDetails()
{
    if (art)
        art->onNewFailure({}); // none in progress once it returns
#if REELHOUSE_MEDIA_DETAILS
    feed.reset(); // no batch after this: the tree stays as it is
#endif
}

void MediaServerImpl::buildTrees()
{
    ::pthread_setname_np(::pthread_self(), "upnp-tree");
    std::unique_lock lock(treeMutex);
    for (;;) {
        treeWake.wait(lock, [this] { return treeWanted || treeStopping; });
        if (treeStopping)
            return;
        const bool probe = probeWanted;
        const std::uint64_t taking = treeAsked;
        treeWanted = probeWanted = false;
        lock.unlock();
        if (probe)
            rebuild();
        else
            (void)publishTree();
        lock.lock();
        treeBuilt = taking;
        treeDone.notify_all();
        // The tree gone is freed by whoever drops it last (a Browse still
        // reading it, say), into malloc arenas that keep what it held unless
        // asked to give it back: asked once no tree has been wanted for 1 s.
        if (!treeWake.wait_for(lock, std::chrono::seconds(1), [this] { return treeWanted || treeStopping; })) {
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        }
    }
}

void MediaServerImpl::stopTrees()
{
    {
        std::lock_guard lock(treeMutex);
        treeStopping = true;
        treeRunning = false;
    }
    treeWake.notify_one();
    treeDone.notify_all();
    if (treeThread.joinable())
        treeThread.join();
    std::lock_guard lock(treeMutex);
    treeStopping = treeWanted = probeWanted = false; // as new for the next start
}

std::uint64_t MediaServerImpl::wantTree(bool probe)
{
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(treeMutex);
        treeWanted = true; // one wanted tree reads the newest view anyway
        probeWanted = probeWanted || probe;
        ticket = ++treeAsked;
    }
    treeWake.notify_one();
    return ticket;
}

void MediaServerImpl::awaitTree(std::uint64_t ticket)
{
    std::unique_lock lock(treeMutex);
    treeDone.wait(lock, [&] { return treeBuilt >= ticket || !treeRunning; });
}

void MediaServerImpl::rebuild()
{
    const std::shared_ptr<const MediaIndex> tree = publishTree();
#if REELHOUSE_MEDIA_DETAILS
    if (feed)
        feed->probe(*tree);
#endif
}

std::shared_ptr<const MediaIndex> MediaServerImpl::publishTree()
{
    std::lock_guard building(buildMutex);
    const std::shared_ptr<const MediaIndex> previous = currentIndex();
    const std::uint32_t next = updateId + 1;
    std::shared_ptr<const ProbedFiles> probed;
#if REELHOUSE_MEDIA_DETAILS
    if (feed)
        probed = feed->probed();
#endif
    std::shared_ptr<const MediaIndex> tree
        = MediaIndex::build(catalogue->view(), next, previous.get(), StableHash, probed.get(), art.get());
    {
        std::lock_guard lock(indexMutex);
        index = tree; // the same files may be other ones on disk now
    }
    if (tree->changedContainers().empty())
        return tree; // nothing a player sees: no event
    updateId = next;
    std::string containerIds;
    for (const std::string& id : tree->changedContainers())
        containerIds += (containerIds.empty() ? "" : ",") + id + "," + std::to_string(next);
    // The publisher takes events from any thread and sends them from its own;
    // under buildMutex, they leave in the order the trees were published.
    if (events)
        events->publish(kContentDirectoryEvents,
                        {{"SystemUpdateID", std::to_string(next)}, {"ContainerUpdateIDs", containerIds}});
    return tree;
}

void MediaServerImpl::run(std::promise<void>& started)
{
    ::pthread_setname_np(::pthread_self(), "upnp"); // found by name in top and the benchmarks
    g_main_context_push_thread_default(mainContext);
    stopping = false;
    {
        std::lock_guard building(buildMutex);
        events = std::make_shared<EventPublisher>(log);
    }
    eventRequests = std::make_unique<EventSubscriptionHandler>(
        events, std::vector<std::string>{kContentDirectoryEvents, kConnectionManagerEvents, kRegistrarEvents});
    publishInitialState();
    // The first tree is there before the first device can be browsed.
    rebuild();
    if (everywhere()) {
        manager = gupnp_context_manager_create_full(GSSDP_UDA_VERSION_1_0, G_SOCKET_FAMILY_IPV4, descriptionPort);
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
    }
    // Else only the sweeps make contexts, each on a listed address: the
    // manager's would serve the description port on every interface, a
    // device or not.
    reportStatus();
    // The manager gives up on an address whose context it cannot make: the
    // first sweep finds those.
    scheduleSweep(0);
    started.set_value();
    g_main_loop_run(loop);
    stopping = true; // what stopping does to the interfaces is not news
    if (sweepTimer) {
        g_source_destroy(sweepTimer);
        g_source_unref(sweepTimer);
        sweepTimer = nullptr;
    }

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
    if (manager)
        g_object_unref(manager);
    manager = nullptr;
    guard.stop();
    eventRequests.reset();
    {
        std::lock_guard building(buildMutex);
        events.reset(); // what was still to be sent goes unsent
    }
    g_main_context_pop_thread_default(mainContext);
}

// --- MediaServer ----------------------------------------------------------------------

MediaServer::MediaServer(Options options, std::shared_ptr<DebugLog> log, std::shared_ptr<TransferDisplay> display,
                         std::shared_ptr<const ShareCatalogue> catalogue)
    : d(std::make_unique<MediaServerImpl>(std::move(options), std::move(log), std::move(display), std::move(catalogue)))
{
    d->updateId = static_cast<std::uint32_t>(std::time(nullptr)) & 0x7fffffff;
}

const MediaServerShared& MediaServer::shared() const
{
    return *d;
}

MediaServer::~MediaServer()
{
    stop();
}

void MediaServer::start()
{
    if (d->thread.joinable())
        return;
    // The feed first: the art the HTTP port serves is kept in its cache.
#if REELHOUSE_MEDIA_DETAILS
    if (d->options.mediaDetails) {
        DetailsFeed::Options feed;
        feed.cacheFile = d->options.detailsCache;
        auto progress = d->options.onDetailsProgress;
        d->feed = std::make_unique<DetailsFeed>(
            feed, d->log, [impl = d.get()] { impl->awaitTree(impl->wantTree(false)); },
            [progress](std::size_t done, std::size_t total) {
                if (progress)
                    progress(done, total);
            });
    }
#endif
    d->art = d->options.art;
#if REELHOUSE_MEDIA_DETAILS
    if (!d->art && d->feed)
        d->art = std::make_shared<ArtStore>(d->feed->cache(), d->log, ArtStore::Options{});
#endif
    MediaResponder::Options http;
    http.port = d->options.httpPort;
    http.addresses = d->options.addresses;
    http.limits = d->options.limits;
    http.refusals = d->options.refusals;
    http.nextFreePort = d->options.nextFreePorts;
    http.art = d->art;
    try {
        d->responder.start(http);
    } catch (...) {
        d->stopDetails();
        throw;
    }
    d->descriptionPort = d->options.descriptionPort;
    if (d->options.nextFreePorts) {
        // Taken on every address, the next; taken on one only, that
        // interface is retried on it.
        auto taken = [&] {
            return std::any_of(d->options.addresses.begin(), d->options.addresses.end(), [&](std::uint32_t address) {
                return listenFailure(DottedAddress(address).c_str(), d->descriptionPort).has_value();
            });
        };
        for (int i = 1; i < MediaResponder::kPortsTried && d->options.descriptionPort + i <= 65535 && taken(); ++i)
            d->descriptionPort = static_cast<std::uint16_t>(d->options.descriptionPort + i);
    }
    if (d->descriptionPort != d->options.descriptionPort)
        d->log->append("UPnP: description port " + std::to_string(d->options.descriptionPort) + " is taken, using "
                       + std::to_string(d->descriptionPort));
    try {
        d->writeDocuments();
    } catch (...) {
        d->responder.stop();
        d->stopDetails();
        throw;
    }
    d->mainContext = g_main_context_new();
    d->loop = g_main_loop_new(d->mainContext, FALSE);
    std::promise<void> started;
    auto ready = started.get_future();
    {
        std::lock_guard lock(d->treeMutex);
        d->treeRunning = true; // the details feed may ask for a tree before the thread is there
    }
    d->thread = std::thread([this, &started] { d->run(started); });
    ready.wait();
    d->treeThread = std::thread([impl = d.get()] { impl->buildTrees(); });
    // A file whose art fails is shown without it from the next tree on.
    if (d->art)
        d->art->onNewFailure([impl = d.get()] { impl->wantTree(false); });
}

void MediaServer::stop()
{
    if (!d->thread.joinable())
        return;
    d->stopTrees();
    d->stopDetails();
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
    d->serving = false;
    d->status.clear();
    d->log->append("UPnP: \"" + d->friendlyName + "\" said byebye; HTTP port closed");
}

std::uint16_t MediaServer::httpPort() const
{
    return d->responder.port();
}

std::uint16_t MediaServer::descriptionPort() const
{
    return d->descriptionPort;
}

void MediaServer::catalogueChanged()
{
    if (d->treeThread.joinable())
        d->wantTree(true);
}
