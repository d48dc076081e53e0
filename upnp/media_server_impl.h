// The media server's inside, shared by the two files of its GLib side (media_server_posix.cpp, media_server_actions_posix.cpp) and nothing else.
#pragma once

#include <libgupnp/gupnp.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upnp/media_responder.h"
#include "upnp/media_server.h"
#include "upnp/media_server_shared.h"
#include "upnp/port_guard.h"

class EventPublisher;
class EventSubscriptionHandler;

class ArtSource;
class DetailsFeed;
class MediaIndex;

// The root device announced on one interface address, with its three services.
struct DeviceOnInterface {
    GUPnPContext* context = nullptr; // the context manager's, or ours when `own`
    bool own = false;                // made by a sweep where the manager could make none
    std::string address;             // the interface's IPv4 address
    GUPnPRootDevice* root = nullptr; // owned
    GUPnPServiceInfo* directory = nullptr;
    GUPnPServiceInfo* connections = nullptr;
    GUPnPServiceInfo* registrar = nullptr;
};

struct MediaServerImpl : MediaServerShared {
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<const ShareCatalogue> catalogue;
    MediaResponder responder;
    PortGuard guard; // on every context's server the devices are served from

    std::mutex indexMutex;
    std::shared_ptr<const MediaIndex> index; // guarded by indexMutex; read by HTTP threads and Browse
    // Held while a tree is built and published: by the tree thread after a
    // catalogue change, by a probing thread after a batch of details; and
    // while the event publisher comes and goes.
    std::mutex buildMutex;
    std::atomic<std::uint32_t> updateId{0}; // raised under buildMutex
    std::unique_ptr<DetailsFeed> feed;       // with Options::mediaDetails, while started
    // Options::art, or else, with the feed, art made over the feed's cache.
    std::shared_ptr<ArtSource> art;

    // The GLib side; everything below is touched only on its thread once it runs.
    GMainContext* mainContext = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::string documentFolder;
    GUPnPContextManager* manager = nullptr;
    std::shared_ptr<EventPublisher> events;                 // the services' subscriptions, while the loop runs
    std::unique_ptr<EventSubscriptionHandler> eventRequests; // answers SUBSCRIBE on every context's server
    std::vector<DeviceOnInterface> devices;
    std::vector<GUPnPContext*> managed; // the context manager's contexts now available
    // Interface addresses (IPv4, up, multicast or loopback) with no device,
    // and the reason last logged for each; a sweep tries them again.
    std::map<std::string, std::string> unserved;
    GSource* sweepTimer = nullptr; // owned, attached while a sweep is due
    guint sweepDelay = 0;          // ms before the next sweep while addresses stay unserved
    std::uint16_t descriptionPort = 0; // chosen by start()
    bool serving = false;              // "serving" logged, and not all interfaces gone since
    std::string status;                // the text last reported
    bool stopping = false;             // the loop has ended: no more status reports

    // Every tree after the first is built on a thread of its own, so
    // neither a Browse on the GLib thread nor an HTTP reply waits for one (a
    // 20,000-file tree takes a third of a second); changes that come while
    // one is built are taken by the next, from the newest view.
    std::thread treeThread;
    std::mutex treeMutex;
    std::condition_variable treeWake;
    bool treeWanted = false;   // under treeMutex
    bool probeWanted = false;  // under treeMutex: the catalogue changed, so its files go to the details feed
    bool treeStopping = false; // under treeMutex
    bool treeRunning = false;  // under treeMutex: from start() until stopTrees()
    std::uint64_t treeAsked = 0; // under treeMutex: trees asked for so far
    std::uint64_t treeBuilt = 0; // under treeMutex: of those, how many the tree last published takes in
    std::condition_variable treeDone;

    MediaServerImpl(MediaServer::Options o, std::shared_ptr<DebugLog> l, std::shared_ptr<TransferDisplay> display,
                    std::shared_ptr<const ShareCatalogue> c);
    ~MediaServerImpl();

    static MediaServerImpl& of(gpointer data) { return *static_cast<MediaServerImpl*>(data); }

    std::shared_ptr<const MediaIndex> currentIndex()
    {
        std::lock_guard lock(indexMutex);
        return index;
    }

    bool everywhere() const; // the options name every interface
    // True when the device may be announced on `ip` (dotted IPv4).
    bool allowed(const char* ip) const;
    void writeDocuments();
    void run(std::promise<void>& started);
    // A new tree from the newest view, whose files go to the details feed
    // (the first on the GLib thread as it starts, then on the tree thread).
    void rebuild();
    void buildTrees(); // the tree thread: a tree each time one is wanted, until stopped
    void stopTrees();
    // Asks the tree thread for a new tree (probing its files after a
    // catalogue change); any thread. Returns the ask's ticket.
    std::uint64_t wantTree(bool probe);
    // Until a tree that takes in the ask `ticket` is published (or the tree
    // thread stops). The details feed waits, so that what it logs as done is
    // in the tree players see by then.
    void awaitTree(std::uint64_t ticket);
    // No more trees from the details feed or from art failing (stop, or a
    // start that failed); the art itself stays for connections still serving.
    void stopDetails();
    // A new tree from the newest view and the details known, published; a
    // change a player sees is evented (on the GLib thread). The GLib thread
    // as it starts, then the tree thread.
    std::shared_ptr<const MediaIndex> publishTree();
    void contextAvailable(GUPnPContext* context);
    void contextUnavailable(GUPnPContext* context);
    // Announces the device on the context's address, or says why it cannot.
    [[nodiscard]] std::optional<std::string> announce(GUPnPContext* context, bool own);
    void noteFailure(const std::string& address, const std::string& interface, const std::string& failure);
    // Tries every unserved address again and drops devices of our own whose
    // address went; then schedules the next sweep if one is due.
    void sweep();
    void scheduleSweep(guint delay);
    void reportStatus();
    std::string portsText() const;
    void releaseDevice(DeviceOnInterface& device, bool sayByebye);
    std::string mediaBase(GUPnPServiceInfo* service) const;
    // Hands the device's actions and evented variables to their handlers
    // (media_server_actions_posix.cpp).
    void connectActions(const DeviceOnInterface& device);
    // Every evented variable's value at start, for the first event of each
    // subscription (media_server_actions_posix.cpp).
    void publishInitialState();
};
