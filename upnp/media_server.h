// Players on the network: the catalogue announced over UPnP/DLNA, browsed, and served over HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ArtSource;
class DebugLog;
struct MediaServerImpl;
struct MediaServerShared;
class RefusalLog;
struct ServerLimits;
class ShareCatalogue;
class TransferDisplay;

// A UPnP MediaServer:1 device (ContentDirectory:1, ConnectionManager:1 and
// X_MS_MediaReceiverRegistrar) announced on every IPv4 interface that is up,
// loopback included (or on the options' addresses only), plus the HTTP
// responder its items point at. Its UPnP
// stack runs on a GLib main context of its own thread; nothing of GLib shows
// through this header, so the window starts and stops it as a plain object.
//
// It reads the catalogue only through the published view, rebuilding its
// content tree each time catalogueChanged() is called; when a player would
// see a difference, SystemUpdateID rises and is evented with
// ContainerUpdateIDs naming only the containers whose children changed. The device UUID is derived from
// the machine identity and the store path, so it stays the same across runs
// without anything written.
//
// The description and control documents are served by GUPnP on one fixed
// port (the "UPnP description port", or the next free one), on each
// interface's address, so a firewall rule can name it. An interface whose
// context cannot serve (its address and that port taken, or the device not
// made) is tried again, after 1 s and then doubling up to every 30 s, with
// each new reason logged once. Interfaces are followed as GUPnP's context
// manager reports them coming and going; with addresses given, no manager
// runs (its contexts would serve the description port everywhere) and the
// sweep makes a context on each listed address that is up, looking again
// every 30 s.
//
// "UPnP/DLNA: serving ..." is logged when the first announcement goes out
// (again after all interfaces had gone). The status text is reported through
// Options::onStatus: "UPnP/DLNA on HTTP port 8200, description port 8201"
// while announced on at least one interface, "UPnP/DLNA: not announced
// (REASON)" otherwise; a port other than the one asked for says which was
// taken ("HTTP port 8201 (8200 taken)").
//
// start(), stop() and the destructor belong to one thread; catalogueChanged()
// may be called from any thread.
class MediaServer {
public:
    static constexpr std::uint16_t kDefaultHttpPort = 8200;
    static constexpr std::uint16_t kDefaultDescriptionPort = 8201;

    struct Options {
        std::uint16_t httpPort = kDefaultHttpPort;               // or the next free one
        std::uint16_t descriptionPort = kDefaultDescriptionPort; // or the next free one
        // The IPv4 addresses (host order) served and announced on: the HTTP
        // port binds each, and only an interface address among them gets a
        // device. 0 alone: every interface, as they come and go.
        std::vector<std::uint32_t> addresses{0};
        // Off: both ports exactly as asked (tests); the HTTP port then fails
        // start(), the description port is retried like any context.
        bool nextFreePorts = true;
        std::filesystem::path storePath;           // names the device, with the machine identity
        std::string friendlyName;                  // empty: "Reelhouse on HOSTNAME"
        std::shared_ptr<const ServerLimits> limits; // the per-client cap of port 1400; null: 32
        std::shared_ptr<RefusalLog> refusals;        // the HTTP port's refusals go here too; may be null
        // Makes the art items offer (see MediaIndex::build); null: with
        // mediaDetails, art made on request and kept in `detailsCache`
        // (upnp/art_store.h), else none. A file's art failing builds the
        // tree again, without it.
        std::shared_ptr<ArtSource> art;
        // The status text each time it changes; called on any thread (the
        // UPnP thread mostly, start()'s too), never after stop() returns. The
        // caller posts it to its own thread.
        std::function<void(std::string)> onStatus;
        // On: the listed audio, video and picture files are probed after
        // each rebuild, off every reader's path, and their items gain their
        // details as batches come in (SystemUpdateID rises once a batch, with
        // the containers that show them evented). The details are kept in
        // `detailsCache` (empty: DetailsCache::defaultPath()), so a restart
        // probes nothing again.
        bool mediaDetails = false;
        std::filesystem::path detailsCache;
        // How far probing the current list has come: `done` of `total` files;
        // called on a probing thread, never after stop() returns.
        std::function<void(std::size_t done, std::size_t total)> onDetailsProgress;
    };

    MediaServer(Options options, std::shared_ptr<DebugLog> log, std::shared_ptr<TransferDisplay> display,
                std::shared_ptr<const ShareCatalogue> catalogue);
    ~MediaServer(); // stops
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Binds the HTTP port, picks the description port, then starts the UPnP
    // thread, which announces the device on each interface as it can.
    // Throws std::system_error when no HTTP port can be bound,
    // std::runtime_error when the UPnP side cannot start; nothing is left
    // running then.
    void start();
    // Says byebye on every interface, closes the HTTP port and its
    // connections, and ends the UPnP thread.
    void stop();

    std::uint16_t httpPort() const;
    std::uint16_t requestedHttpPort() const; // the port asked for, before any next free one
    std::uint16_t descriptionPort() const;  // the port GUPnP serves documents on once started
    std::uint16_t requestedDescriptionPort() const;
    const std::string& friendlyName() const;
    const std::string& udn() const; // "uuid:..."

    void catalogueChanged();

private:
    const MediaServerShared& shared() const; // *d, beside each platform's MediaServerImpl
    std::unique_ptr<MediaServerImpl> d;
};
