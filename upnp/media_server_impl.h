// The media server's inside, shared by the two files of its GLib side (media_server*.cpp) and nothing else.
#pragma once

#include <libgupnp/gupnp.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp/media_responder.h"
#include "upnp/media_server.h"

class MediaIndex;

// The root device announced on one interface, with its three services.
struct DeviceOnInterface {
    GUPnPContext* context = nullptr;    // not owned
    GUPnPRootDevice* root = nullptr;    // owned
    GUPnPServiceInfo* directory = nullptr;
    GUPnPServiceInfo* connections = nullptr;
    GUPnPServiceInfo* registrar = nullptr;
};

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
                    std::shared_ptr<const ShareCatalogue> c);

    static MediaServerImpl& of(gpointer data) { return *static_cast<MediaServerImpl*>(data); }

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
    // Hands the device's actions and evented variables to their handlers
    // (media_server_actions.cpp).
    void connectActions(const DeviceOnInterface& device);
};
