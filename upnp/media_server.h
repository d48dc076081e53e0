// Players on the network: the catalogue announced over UPnP/DLNA, browsed, and served over HTTP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class DebugLog;
struct MediaServerImpl;
struct ServerLimits;
class ShareCatalogue;
class TransferDisplay;

// A UPnP MediaServer:1 device (ContentDirectory:1, ConnectionManager:1 and
// X_MS_MediaReceiverRegistrar) announced on every IPv4 interface that is up,
// loopback included, plus the HTTP responder its items point at. Its UPnP
// stack runs on a GLib main context of its own thread; nothing of GLib shows
// through this header, so the window starts and stops it as a plain object.
//
// It reads the catalogue only through the published view, rebuilding its
// content tree (and raising SystemUpdateID, evented with ContainerUpdateIDs)
// each time catalogueChanged() is called. The device UUID is derived from
// the machine identity and the store path, so it stays the same across runs
// without anything written.
//
// start(), stop() and the destructor belong to one thread; catalogueChanged()
// may be called from any thread.
class MediaServer {
public:
    static constexpr std::uint16_t kDefaultHttpPort = 8200;

    struct Options {
        std::uint16_t httpPort = kDefaultHttpPort; // or the next free one
        std::filesystem::path storePath;           // names the device, with the machine identity
        std::string friendlyName;                  // empty: "Reelhouse on HOSTNAME"
        std::shared_ptr<const ServerLimits> limits; // the per-client cap of port 1400; null: 32
    };

    MediaServer(Options options, std::shared_ptr<DebugLog> log, std::shared_ptr<TransferDisplay> display,
                std::shared_ptr<const ShareCatalogue> catalogue);
    ~MediaServer(); // stops
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Binds the HTTP port, then announces the device. Throws std::system_error
    // when no HTTP port can be bound, std::runtime_error when the UPnP side
    // cannot start; nothing is left running then.
    void start();
    // Says byebye on every interface, closes the HTTP port and its
    // connections, and ends the UPnP thread.
    void stop();

    std::uint16_t httpPort() const;
    std::uint16_t requestedHttpPort() const; // the port asked for, before any next free one
    const std::string& friendlyName() const;
    const std::string& udn() const; // "uuid:..."

    void catalogueChanged();

private:
    std::unique_ptr<MediaServerImpl> d;
};
